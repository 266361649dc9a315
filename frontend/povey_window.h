// The constant 400-point analysis window shared by every filterbank computer.
#ifndef ORVEL_ZELKOR_FRONTEND_POVEY_WINDOW_H
#define ORVEL_ZELKOR_FRONTEND_POVEY_WINDOW_H

constexpr int kPoveyWindowLength = 400;

// Entry i is (0.5 - 0.5 cos(2 pi i / 399))^0.85 in double precision, rounded to float.
extern const float povey_window[kPoveyWindowLength];

#endif
