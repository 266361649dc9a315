/*
 * Formats two descriptive texts from fixed values and build-time macros with snprintf, whose
 * return value is the full length even when the text is cut. Arguments must keep the order and
 * types of their format specifiers.
 */
#include "engine/library_texts.h"

#include <cstdio>

#include "engine/build_info.h"

// Filled by position, so the order must follow the struct. These values end the version text with
// "LSA0-WNR0-RNN0-VAD0-AGC0_MF1_0.6DS_0.0dB_16" and a newline, which the returned length includes.
const VersionValues kVersionValues = {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0.6, 0.0, 16};

int32_t FormatVersionText(char* buffer, size_t size) {
  const VersionValues& v = kVersionValues;
  return std::snprintf(buffer, size,
                       "Tamsobrin1.0_%d.%d.%d.%d_%s_%s_LSA%d-WNR%d-RNN%d-VAD%d-AGC%d_MF%d_%.1fDS_%.1fdB_%d\n",
                       v.major, v.minor, v.patch, v.build, ZELKOR_BUILD_SYSTEM, __DATE__, v.lsa, v.wnr, v.rnn,
                       v.vad, v.agc, v.microphones, v.ds, v.gain_db, v.sample_rate_khz);
}

int32_t FormatBuildInfoText(char* buffer, size_t size) {
  return std::snprintf(buffer, size,
                       "\nBuild Type:             %s\nBuild Timestamp:        %s\nCompiler:               %s %s\n"
                       "System:                 %s %s\nProcessor:              %s\nBranch:                 %s\n"
                       "Commit:                 %s\nDate:                   %s\n\n",
                       ZELKOR_BUILD_TYPE, ZELKOR_BUILD_TIMESTAMP, ZELKOR_BUILD_COMPILER, ZELKOR_BUILD_COMPILER_VERSION,
                       ZELKOR_BUILD_SYSTEM, ZELKOR_BUILD_SYSTEM_VERSION, ZELKOR_BUILD_PROCESSOR, ZELKOR_BUILD_BRANCH,
                       ZELKOR_BUILD_COMMIT, ZELKOR_BUILD_COMMIT_DATE);
}
