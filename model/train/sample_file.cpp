/*
 * Loads 16-bit mono samples into a caller's vector, picking one of two readers by the path's
 * suffix. ReadSampleFile passes a .wav path through ReadWavFile to libsndfile and reads any other
 * path as bare bytes with stdio. Both readers check the length against one cap before they size
 * the vector, and report a reason through the error string. They may leave partial data behind on
 * failure, so their callers clear the vector before the read and again when it fails.
 */
#include "model/train/sample_file.h"

#include <sndfile.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSampleRate = 16000;
// Files past this are refused: a training utterance is seconds long, and the limit keeps a broken
// header from asking for an absurd allocation.
constexpr int64_t kMaxSamples = int64_t{kSampleRate} * 60 * 60;

bool ReadWav(const std::string& path, std::vector<int16_t>* samples, std::string* error) {
  SF_INFO info = {};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *error = std::string("cannot open as WAV: ") + sf_strerror(nullptr);
    return false;
  }
  // The mask keeps the sample encoding and drops the container bits, so the check below depends on
  // the encoding alone.
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  bool ok = false;
  if (info.samplerate != kSampleRate || info.channels != 1 || subtype != SF_FORMAT_PCM_16) {
    char text[160];
    snprintf(text, sizeof(text), "%d Hz, %d channel(s), subtype 0x%04x; need 16000 Hz mono 16-bit PCM", info.samplerate,
             info.channels, subtype);
    *error = text;
  } else if (info.frames < 0 || info.frames > kMaxSamples) {
    *error = "sample count out of range";
  } else {
    samples->resize(static_cast<size_t>(info.frames));
    // The count is in frames, and the vector is large enough only because the channel check above
    // has limited a frame to one sample.
    const sf_count_t got = sf_readf_short(file, samples->data(), info.frames);
    // libsndfile already limits a data chunk that claims more than the file holds to what is there;
    // a read that still comes up short is a read error.
    if (got != info.frames) {
      *error = "cannot read all the samples";
    } else {
      ok = true;
    }
  }
  sf_close(file);
  return ok;
}

bool ReadRaw(const std::string& path, std::vector<int16_t>* samples, std::string* error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = std::string("cannot open: ") + strerror(errno);
    return false;
  }
  bool ok = false;
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) {
    size = ftell(file);
  }
  // A failed seek to the end leaves size at -1, the value ftell also returns on failure, so one
  // test covers both.
  if (size < 0 || fseek(file, 0, SEEK_SET) != 0) {
    *error = "cannot determine the file size";
  } else if (size % 2 != 0) {
    *error = "raw file has an odd number of bytes (not whole int16 samples)";
  } else if (size / 2 > kMaxSamples) {
    *error = "sample count out of range";
  } else {
    const size_t count = static_cast<size_t>(size / 2);
    samples->resize(count);
    // An empty file skips the read and succeeds with no samples.
    if (count > 0 && fread(samples->data(), sizeof(int16_t), count, file) != count) {
      *error = "short read";
    } else {
      ok = true;
    }
  }
  fclose(file);
  if (ok) {
    // Raw files are little-endian whatever the host.
    for (int16_t& s : *samples) {
      // Assembling from unsigned bytes avoids sign extension: bytes 0x34 0x12 give 0x34 | 0x1200 =
      // 0x1234 on any host.
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
      s = static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8)));
    }
  }
  return ok;
}

}  // namespace

bool IsWavPath(const std::string& path) {
  static const char kSuffix[] = ".wav";
  const size_t n = sizeof(kSuffix) - 1;
  if (path.size() < n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // tolower is undefined for negative values other than EOF, hence the cast for characters above
    // 0x7f.
    if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != kSuffix[i]) {
      return false;
    }
  }
  return true;
}

bool ReadWavFile(const std::string& path, std::vector<int16_t>* samples, std::string* error) {
  samples->clear();
  const bool ok = ReadWav(path, samples, error);
  if (!ok) {
    samples->clear();
  }
  return ok;
}

bool ReadSampleFile(const std::string& path, std::vector<int16_t>* samples, std::string* error) {
  if (IsWavPath(path)) {
    return ReadWavFile(path, samples, error);
  }
  samples->clear();
  const bool ok = ReadRaw(path, samples, error);
  if (!ok) {
    samples->clear();
  }
  return ok;
}
