// Reads a file of 16 kHz mono 16-bit samples for the training tools: a WAV file (any layout
// libsndfile reads, as long as it holds 16 kHz mono 16-bit PCM) or headerless little-endian int16.
#ifndef ORVEL_ZELKOR_MODEL_TRAIN_SAMPLE_FILE_H
#define ORVEL_ZELKOR_MODEL_TRAIN_SAMPLE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

// True when `path` ends in ".wav" (any case): such files are read as WAV, all others as raw.
bool IsWavPath(const std::string& path);

// Fills `samples` with the samples of a WAV file (16 kHz mono 16-bit PCM), whatever its name. On
// failure returns false and sets `error` to a one-line reason; `samples` is then empty.
bool ReadWavFile(const std::string& path, std::vector<int16_t>* samples, std::string* error);

// Fills `samples` with the file's samples. On failure returns false and sets `error` to a one-line
// reason; `samples` is then empty.
bool ReadSampleFile(const std::string& path, std::vector<int16_t>* samples, std::string* error);

#endif
