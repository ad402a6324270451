// Doubles in the general notation of the standard streams (printf's %.*g in
// the C locale), written several times faster than the library writes them.
#pragma once

// Longest text formatGeneral writes: a sign, 17 digits, the point and an
// exponent such as "e-308".
constexpr int maxGeneralChars = 24;
// The room it needs: it puts the text together from copies of fixed length,
// which may write bytes past the end of the text.
constexpr int maxGeneralRoom = 40;

// Writes value with precision significant digits (1 to 17) at at, exactly
// as std::to_chars(at, end, value, std::chars_format::general, precision)
// writes it, and returns the end of the text; at needs room for
// maxGeneralRoom characters, of which those past the text are left undefined. Values whose digits
// need more than 128-bit integers to work out exactly (far from 1 in size), zeros, subnormals and
// values that are not finite are left to std::to_chars itself.
char* formatGeneral(char* at, double value, int precision);
