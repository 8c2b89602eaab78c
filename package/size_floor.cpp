// SPDX-License-Identifier: MIT
// The size floor: a trivial program with one thread, one mutex, a vector of
// strings and a printf, built with the compiler and flags of the server.
// Most of a static executable is the C and C++ runtime that any such program
// pulls in; scripts/sizes and the size test measure the server against it.
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::mutex mutex;
  std::vector<std::string> words(argv, argv + argc);
  std::thread thread([&] {
    std::lock_guard<std::mutex> lock(mutex);
    words.emplace_back("floor");
  });
  thread.join();
  std::printf("%zu\n", words.size());
}
