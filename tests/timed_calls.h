// SPDX-License-Identifier: MIT
// What a timed call of the data path looked like, for the tests that script
// the clocks: how long it took and how often its thread slept in it.
#ifndef STDSFTP_TESTS_TIMED_CALLS_H_
#define STDSFTP_TESTS_TIMED_CALLS_H_

#include <cstdint>

namespace stdsftp::test {

struct Call {
  int64_t micros;
  uint64_t sleeps;
};
inline constexpr Call kWaited = {5000, 1};     // slept for storage
inline constexpr Call kPreempted = {5000, 0};  // as long, but lost its processor
inline constexpr Call kQuick = {50, 0};

}  // namespace stdsftp::test

#endif  // STDSFTP_TESTS_TIMED_CALLS_H_
