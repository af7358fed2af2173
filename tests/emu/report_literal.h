// Writes a 64-byte report in a test as the bytes that start it; the rest is zero.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "emu/controller_model.h"

namespace veltisp::emu {

inline Report R(std::initializer_list<uint8_t> head) {
  Report r{};
  size_t i = 0;
  for (uint8_t b : head) r[i++] = b;
  return r;
}

}  // namespace veltisp::emu
