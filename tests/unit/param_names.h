// Names for the cases of a parameterised test, made from what each case prints as.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace veltrane {

// The case's index, then its printed value with letters and digits kept and every other run
// of characters one "_" (at most 48 of them): "3_a_b_c" instead of "3", unique through the
// index. A value that prints as a byte dump gives the index alone.
struct PrintedName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string text = ::testing::PrintToString(info.param);
    std::string name = std::to_string(info.index);
    if (text.find("-byte object <") != std::string::npos) return name;
    bool gap = false;
    std::size_t kept = 0;
    for (unsigned char c : text) {
      if (kept >= 48) break;
      if (std::isalnum(c) != 0) {
        if (!gap || kept == 0) name += '_';
        name += static_cast<char>(c);
        gap = true;
        ++kept;
      } else {
        gap = false;
      }
    }
    return name;
  }
};

}  // namespace veltrane
