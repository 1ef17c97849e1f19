/*
 * Builds the DAC contents a Machine starts with: a black table with sixteen text colours set.
 */
#include "machine/machine.h"

namespace qx {

// Entry numbers must match dac_entry(): colour 6 is stored at 20, where that map looks.
Dac standard_dac() {
  Dac d{};
  // clang-format off
  const struct { int entry; Rgb rgb; } text_colours[16] = {
      {0, {0, 0, 0}},     {1, {0, 0, 42}},    {2, {0, 42, 0}},    {3, {0, 42, 42}},
      {4, {42, 0, 0}},    {5, {42, 0, 42}},   {20, {42, 21, 0}},  {7, {42, 42, 42}},
      {56, {21, 21, 21}}, {57, {21, 21, 63}}, {58, {21, 63, 21}}, {59, {21, 63, 63}},
      {60, {63, 21, 21}}, {61, {63, 21, 63}}, {62, {63, 63, 21}}, {63, {63, 63, 63}},
  };
  // clang-format on
  for (const auto& c : text_colours) d[static_cast<std::size_t>(c.entry)] = c.rgb;
  return d;
}

}  // namespace qx
