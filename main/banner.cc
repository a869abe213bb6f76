/*
 * Sets eight glyphs side by side, joining them row by row, and then pads the rows to the widest
 * one. Widths are counted in columns because the block characters take several bytes each, so byte
 * lengths would misalign the right edge.
 */
#include "main/banner.h"

#include <array>
#include <string_view>

namespace kolvanta {
namespace {

using Glyph = std::array<std::string_view, 6>;

// The letters in the FIGlet font ANSI Shadow.
constexpr Glyph kK = {"██╗  ██╗", "██║ ██╔╝", "█████╔╝ ", "██╔═██╗ ", "██║  ██╗", "╚═╝  ╚═╝"};
constexpr Glyph kO = {" ██████╗ ", "██╔═══██╗", "██║   ██║", "██║   ██║", "╚██████╔╝", " ╚═════╝ "};
constexpr Glyph kL = {"██╗     ", "██║     ", "██║     ", "██║     ", "███████╗", "╚══════╝"};
constexpr Glyph kV = {"██╗   ██╗", "██║   ██║", "██║   ██║", "╚██╗ ██╔╝", " ╚████╔╝ ", "  ╚═══╝  "};
constexpr Glyph kA = {" █████╗ ", "██╔══██╗", "███████║", "██╔══██║", "██║  ██║", "╚═╝  ╚═╝"};
constexpr Glyph kN = {"███╗   ██╗", "████╗  ██║", "██╔██╗ ██║",
                      "██║╚██╗██║", "██║ ╚████║", "╚═╝  ╚═══╝"};
constexpr Glyph kT = {"████████╗", "╚══██╔══╝", "   ██║   ", "   ██║   ", "   ██║   ", "   ╚═╝   "};

// Width on a terminal: one column per UTF-8 character.
size_t Columns(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "█" is E2 96 88 and adds
  // 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string Banner() {
  const std::array<const Glyph*, 8> word = {&kK, &kO, &kL, &kV, &kA, &kN, &kT, &kA};
  std::array<std::string, 6> rows;
  size_t width = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const Glyph* g : word) rows[r] += (*g)[r];
    width = std::max(width, Columns(rows[r]));
  }
  std::string out = "\n\n";
  for (std::string& row : rows) {
    out += row;
    // width is the maximum over these same rows, so the subtraction cannot wrap below zero.
    out.append(width - Columns(row), ' ');
    out += '\n';
  }
  out.append(width, ' ');
  out += '\n';
  return out;
}

}  // namespace kolvanta
