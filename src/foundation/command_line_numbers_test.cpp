/*
 * Runs ParseNumberArgument over a table of argument specs and texts, each with the expected result
 * and then either the stored value or the exact message. The cases cover whole-text parsing, NaN
 * and infinity, 32-bit overflow, integer fit, excluded lower bounds, the range suffix that appears
 * only when both bounds exist, and the note on what a text reads as in 32 bits.
 */
#include "foundation/command_line_numbers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <string>

namespace {

TEST(ParseNumberArgumentTest, AcceptsWholeNumbersInRangeAndNamesTheArgumentOtherwise) {
  const NumberArgument smooth{"smooth", NumberKind::kReal, 0.0, FLT_MAX};
  const NumberArgument occlusion{"occlusion", NumberKind::kInteger, 0, 3};
  // Bounds at INT_MIN and INT_MAX are no bounds, so only the fit check can refuse this argument.
  const NumberArgument largemotion{"largemotion", NumberKind::kInteger, INT_MIN, INT_MAX};
  // -FLT_MAX counts as no lower bound, so its messages carry no range suffix.
  const NumberArgument offset{"offset", NumberKind::kReal, -FLT_MAX, 10.0};
  // Excluded lower bound -1 with upper bound 1e6: both bounds exist, so every refusal adds "it
  // must be above -1 and at most 1e+06".
  const NumberArgument range{"range", NumberKind::kReal, -1.0, 1e6, true};
  // Only an excluded lower bound, since FLT_MAX is no bound for a real, so its refusals carry no
  // range suffix.
  const NumberArgument ratio{"ratio", NumberKind::kReal, 1.0, FLT_MAX, true};
  struct Case {
    const NumberArgument* spec;
    const char* text;
    bool ok;
    double value;         // when ok
    const char* problem;  // when not
  } cases[] = {
      {&smooth, "8", true, 8.0, ""},
      {&smooth, "12.5", true, 12.5, ""},
      {&smooth, " 3e1", true, 30.0, ""},
      {&smooth, "0", true, 0.0, ""},
      {&smooth, "abc", false, 0, "smooth: 'abc' is not a number"},
      {&smooth, "", false, 0, "smooth: '' is not a number"},
      {&smooth, "8x", false, 0, "smooth: '8x' is not a number"},
      {&smooth, "8 ", false, 0, "smooth: '8 ' is not a number"},
      {&smooth, "nan", false, 0, "smooth: 'nan' is not a number"},
      {&smooth, "-nan", false, 0, "smooth: '-nan' is not a number"},
      {&smooth, "inf", false, 0, "smooth: 'inf' is not a finite 32-bit number"},
      {&smooth, "1e39", false, 0, "smooth: '1e39' is not a finite 32-bit number"},
      {&smooth, "1e999", false, 0, "smooth: '1e999' is not a finite 32-bit number"},
      {&smooth, "-1", false, 0, "smooth: -1 is below 0"},
      {&offset, "11", false, 0, "offset: 11 is above 10"},
      // Values that reach a bound only as 32-bit numbers say what they read as.
      {&range, "-0.99999999", false, 0,
       "range: -0.99999999 (-1 as a 32-bit number) is -1 or below; it must be above -1 and at "
       "most 1e+06"},
      {&range, "-0.9999999", true, -0.99999988079071045, ""},
      {&range, "1000000.01", true, 1e6, ""},
      {&range, "1000000.1", false, 0,
       "range: 1000000.1 is above 1e+06; it must be above -1 and at most 1e+06"},
      {&ratio, "1.00000001", false, 0, "ratio: 1.00000001 (1 as a 32-bit number) is not above 1"},
      {&ratio, "1", false, 0, "ratio: 1 is not above 1"},
      {&occlusion, "3", true, 3.0, ""},
      {&occlusion, "4", false, 0, "occlusion: 4 is above 3; it must be from 0 to 3"},
      {&occlusion, "-1", false, 0, "occlusion: -1 is below 0; it must be from 0 to 3"},
      {&occlusion, "1.5", false, 0, "occlusion: '1.5' is not an integer"},
      {&occlusion, "nan", false, 0, "occlusion: 'nan' is not a number"},
      {&occlusion, "one", false, 0, "occlusion: 'one' is not a number"},
      {&largemotion, "7", true, 7.0, ""},
      {&largemotion, "-2147483648", true, -2147483648.0, ""},
      {&largemotion, "4294967297", false, 0, "largemotion: '4294967297' does not fit an integer"},
      {&largemotion, "99999999999999999999", false, 0,
       "largemotion: '99999999999999999999' does not fit an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec->name) + " '" + c.text + "'");
    // Starts at -123 so that a failing parse which wrote *value anyway would be caught.
    double value = -123.0;
    std::string problem;
    EXPECT_EQ(ParseNumberArgument(c.text, *c.spec, &value, &problem), c.ok);
    if (c.ok) {
      // Exact equality holds because the stored value is the 32-bit reading: "-0.9999999" gives
      // -0.99999988079071045 and "1000000.01" gives 1e6.
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem, c.problem);
      EXPECT_EQ(value, -123.0);
    }
  }
}

}  // namespace
