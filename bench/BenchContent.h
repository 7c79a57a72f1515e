// File contents for the archive and restore benchmarks: text-like (words of
// a small vocabulary in lines) and random bytes, from a seeded generator.
#pragma once
#include <cstddef>
#include <random>
#include <string>

inline std::string BenchTextLike(size_t n, std::mt19937& gen) {
  static const char* kWords[] = {"mail", "server", "account", "domain", "message", "queue", "delivery",
                                 "the", "and", "of", "to", "received", "from", "by", "with", "id"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[gen() % 16];
    s += (gen() % 12 == 0) ? "\r\n" : " ";
  }
  s.resize(n);
  return s;
}

inline std::string BenchRandomLike(size_t n, std::mt19937& gen) {
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}
