// The front-end check harness against reference dumps made by an independent numpy re-computation
// of its recipe: it passes on the recipe, stops with a failure at the step a changed weight makes
// diverge, and reports a missing reference as a failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/compare_report.h"
#include "tools/frontend_check/frontend_check.h"

namespace {

const std::string kScript = std::string(ZELKOR_SOURCE_DIR) + "/tools/reference_encoder_dumps/make_reference_dumps.py";

class FrontendCheck : public testing::Test {
 protected:
  void SetUp() override {
    if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-numpy is missing";
    char pattern[] = "/tmp/frontend_check_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Writes the dumps (with `extra` arguments to the script) into a fresh folder; returns it.
  std::string MakeDumps(const std::string& name, const std::string& extra = "") {
    const std::string out = dir_ + "/" + name;
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + kScript + "' '" + out + "' " + extra).c_str()), 0);
    return out;
  }

  std::vector<float> Input(const std::string& dumps) {
    std::vector<float> x(45 * 80);
    std::FILE* f = std::fopen((dumps + "/input_x.raw").c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      EXPECT_EQ(std::fread(x.data(), sizeof(float), x.size(), f), x.size());
      std::fclose(f);
    }
    return x;
  }

  std::string dir_;
};

TEST_F(FrontendCheck, TheRecipeAgreesWithItsReferenceStepByStep) {
  const std::string dumps = MakeDumps("recipe");
  const std::vector<float> x = Input(dumps);
  testing::internal::CaptureStdout();
  const int32_t result = encoder_embed_reference_check_in(x.data(), dumps.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  // Sums in another order differ in the last bits at most, within the comparison's tolerance.
  EXPECT_EQ(result, kCompareEqual) << out;
  EXPECT_NE(out.find("[encoder_embed_conv_0_output] c_vs_python:\t summary: avg_a"), std::string::npos) << out;
  EXPECT_NE(out.find("out/MatMul summary: avg_a"), std::string::npos) << "all 36 steps ran";
}

TEST_F(FrontendCheck, AChangedWeightFailsAtItsStep) {
  // One weight of the second convolution off by 5: the run stops after that step's report.
  const std::string dumps = MakeDumps("changed", "--perturb conv4_weight 17 5.0");
  const std::vector<float> x = Input(dumps);
  testing::internal::CaptureStdout();
  const int32_t result = encoder_embed_reference_check_in(x.data(), dumps.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, kCompareDiverged);
  EXPECT_NE(out.find("[conv_conv_4_Conv_output_0] c_vs_python:\t summary"), std::string::npos) << out;
  EXPECT_EQ(out.find("conv_conv_6_Sub_output_0"), std::string::npos) << "no later step is compared";
}

// A change too small to diverge is still not equality: the check does not pass.
TEST_F(FrontendCheck, ASlightlyChangedBiasIsAMismatch) {
  const std::string dumps = MakeDumps("bias", "--perturb conv0_bias 3 0.01");
  const std::vector<float> x = Input(dumps);
  testing::internal::CaptureStdout();
  const int32_t result = encoder_embed_reference_check_in(x.data(), dumps.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, kCompareMismatch) << out;
}

TEST_F(FrontendCheck, AMissingReferenceIsAFailure) {
  const std::string dumps = MakeDumps("recipe");
  const std::vector<float> x = Input(dumps);
  std::remove((dumps + "/Concat_output_0.raw").c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(encoder_embed_reference_check_in(x.data(), dumps.c_str()), kCompareFailed);
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("new_embed_states"), std::string::npos) << "the run stops there";
  testing::internal::CaptureStderr();
  EXPECT_EQ(encoder_embed_reference_check_in(nullptr, dumps.c_str()), kCompareFailed);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no input"), std::string::npos);
}

TEST(FrontendCheckDefaults, TheDefaultFolderIsRelativeToTheWorkingDirectory) {
  EXPECT_STREQ(kFrontendReferenceDir, "../tools/reference_encoder_dumps/outputs/");
}

}  // namespace
