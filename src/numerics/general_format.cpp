#include "numerics/general_format.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using Wide = unsigned __int128;

// 10^0 .. 10^38, the powers of ten below 2^128.
struct PowersOfTen {
  Wide value[39];
  constexpr PowersOfTen() : value() {
    value[0] = 1;
    for (int k = 1; k < 39; k++) value[k] = value[k - 1] * 10;
  }
};
constexpr PowersOfTen powersOfTen;

// 10^-32 .. 10^32 as doubles (rounded where they are not exact), for a first
// guess of a value's decimal exponent.
constexpr int guessTableLow = -32;
struct PowersOfTenGuess {
  double value[65];
  PowersOfTenGuess() : value() {
    for (int k = 0; k < 65; k++) value[k] = std::stod("1e" + std::to_string(k + guessTableLow));
  }
};
const PowersOfTenGuess tenTo;

int bitLength(Wide x) {
  const auto high = static_cast<std::uint64_t>(x >> 64);
  if (high != 0) return 128 - __builtin_clzll(high);
  const auto low = static_cast<std::uint64_t>(x);
  return low != 0 ? 64 - __builtin_clzll(low) : 0;
}

// Whether an integer part whole and a rest rest / (2 half) round up to
// nearest with ties to even.
bool roundsUp(Wide whole, Wide rest, Wide half) {
  return (rest > half) | ((rest == half) & ((static_cast<unsigned>(whole) & 1u) != 0));
}

// The integer part of x = mantissa * 2^exponent * 10^k, and whether x rounds
// up from it to nearest with ties to even, both exact. False when the
// integers involved would not fit in 128 bits.
bool scaledParts(std::uint64_t mantissa, int exponent, int k, Wide& whole, bool& up) {
  if (k >= 0) {
    if (k > 22) return false;  // 2^53 * 10^22 is below 2^127
    // One 64 by 64 bit product while the power fits in 64 bits.
    const Wide scaled =
        k < 20 ? static_cast<Wide>(mantissa) * static_cast<std::uint64_t>(powersOfTen.value[k])
               : static_cast<Wide>(mantissa) * powersOfTen.value[k];
    if (exponent >= 0) {
      if (bitLength(scaled) + exponent > 127) return false;
      whole = scaled << exponent;
      up = false;
      return true;
    }
    const int shift = -exponent;
    if (shift > 126) return false;
    whole = scaled >> shift;
    const Wide one = static_cast<Wide>(1) << shift;
    up = roundsUp(whole, scaled & (one - 1), one >> 1);
    return true;
  }
  if (-k > 38) return false;
  Wide numerator = mantissa;
  Wide denominator = powersOfTen.value[-k];
  if (exponent >= 0) {
    if (53 + exponent > 127) return false;
    numerator <<= exponent;
  } else {
    if (bitLength(denominator) - exponent > 126) return false;
    denominator <<= -exponent;
  }
  // The denominator is even: a power of ten or one shifted left.
  if ((numerator >> 64) == 0 && (denominator >> 64) == 0) {
    const auto n = static_cast<std::uint64_t>(numerator);
    const auto d = static_cast<std::uint64_t>(denominator);
    whole = n / d;
    up = roundsUp(whole, n % d, d / 2);
  } else {
    whole = numerator / denominator;
    up = roundsUp(whole, numerator % denominator, denominator / 2);
  }
  return true;
}

// The precision significant digits of a positive normal double, rounded to
// nearest with ties to even, and the decimal exponent of the first digit.
// False when they cannot be worked out in 128-bit integers.
bool significantDigits(double magnitude, std::uint64_t mantissa, int exponent, int precision,
                       std::uint64_t& digits, int& decimalExponent) {
  const auto lowest = static_cast<std::uint64_t>(powersOfTen.value[precision - 1]);
  const auto beyond = static_cast<std::uint64_t>(powersOfTen.value[precision]);
  // The value lies in [2^b, 2^(b+1)) with b = exponent + 52; its decimal
  // exponent is floor(b log10 2) or one more, and a guess one off either
  // way is put right below.
  const int b = exponent + 52;
  int d = static_cast<int>((static_cast<long long>(b) * 78913 - (b < 0 ? 262143 : 0)) / 262144);
  if (d + 1 >= guessTableLow && d + 1 < guessTableLow + 65 &&
      magnitude >= tenTo.value[d + 1 - guessTableLow])
    d++;
  for (int attempt = 0; attempt < 3; attempt++) {
    Wide whole;
    bool up;
    if (!scaledParts(mantissa, exponent, precision - 1 - d, whole, up)) return false;
    if (whole >= beyond) {
      d++;
      continue;
    }
    if (whole < lowest) {
      d--;
      continue;
    }
    const std::uint64_t q = static_cast<std::uint64_t>(whole) + (up ? 1 : 0);
    // 9.99..95 and above round up to the next power of ten.
    const bool carried = q == beyond;
    digits = carried ? lowest : q;
    decimalExponent = carried ? d + 1 : d;
    return true;
  }
  return false;
}

// "00" "01" .. "99".
struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text() {
    for (int i = 0; i < 100; i++) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs digitPairs;

// The count decimal digits of digits, leading zeros included, at text.
template <class Unsigned>
void writeDigits(char* text, Unsigned digits, int count) {
  int i = count;
  while (i >= 2) {
    i -= 2;
    std::memcpy(text + i, digitPairs.text + 2 * (digits % 100), 2);
    digits /= 100;
  }
  if (i == 1) text[0] = static_cast<char>('0' + static_cast<int>(digits));
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The eight decimal digits of n < 10^8 (leading zeros included) as the
// values 0 to 9 of the bytes of a word, the first digit in its lowest byte
// (at the lowest address once stored): four halves of pairs of digits split
// at once in its lanes.
std::uint64_t eightDigitValues(std::uint32_t n) {
  const std::uint64_t halves = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
  // Each half over 100, exact below 10^4.
  const std::uint64_t high = ((halves * 10486) >> 20) & ((std::uint64_t{0x7F} << 32) | 0x7F);
  const std::uint64_t pairs = ((halves - 100 * high) << 16) + high;
  // Each pair over 10, exact below 100.
  std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  tens += (pairs - 10 * tens) << 8;
  return tens;
}

void storeWord(char* at, std::uint64_t word) { std::memcpy(at, &word, sizeof word); }

constexpr std::uint64_t asciiZeros = 0x3030303030303030ULL;

// The text of formatGeneral for precision <= 8 from the digits (exactly
// precision of them) and the decimal exponent x of the first: the digits
// are put together in a word and stored whole, never read back from memory.
char* writeShortDigits(char* at, std::uint32_t digits, int precision, int x) {
  const int unused = 8 * (8 - precision);
  const std::uint64_t values = eightDigitValues(digits) >> unused;
  const std::uint64_t text = values + (asciiZeros >> unused);
  // The digits up to the last one that is not 0 (the first one never is).
  const int significant = (64 - __builtin_clzll(values) + 7) / 8;
  if (x >= -4 && x < precision) {
    if (x >= 0) {
      storeWord(at, text);
      if (significant <= x + 1) return at + x + 1;
      at[x + 1] = '.';
      storeWord(at + x + 2, text >> (8 * (x + 1)));
      return at + significant + 1;
    }
    // "0." and the zeros before the first digit.
    storeWord(at, 0x3030303030302E30ULL);
    at += 1 - x;
    storeWord(at, text);
    return at + significant;
  }
  at[0] = static_cast<char>(text);
  at[1] = '.';
  storeWord(at + 2, text >> 8);
  at += significant > 1 ? significant + 1 : 1;
  *at++ = 'e';
  *at++ = x < 0 ? '-' : '+';
  const int magnitude = x < 0 ? -x : x;
  if (magnitude >= 100) *at++ = static_cast<char>('0' + magnitude / 100);
  std::memcpy(at, digitPairs.text + 2 * (magnitude % 100), 2);
  return at + 2;
}
#define QELGEN_SHORT_DIGITS 1
#endif

}  // namespace

char* formatGeneral(char* at, double value, int precision) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (precision < 1 || precision > 17 || biased == 0 || biased == 0x7ff)
    return std::to_chars(at, at + maxGeneralRoom, value, std::chars_format::general, precision).ptr;
  const std::uint64_t mantissa = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  std::uint64_t digits;
  int x;
  if (!significantDigits(value < 0 ? -value : value, mantissa, biased - 1075, precision, digits, x))
    return std::to_chars(at, at + maxGeneralRoom, value, std::chars_format::general, precision).ptr;

  // The text is put together from copies of fixed length, which may write
  // past its end (within the room of maxGeneralRoom characters).
  *at = '-';
  at += bits >> 63;
#ifdef QELGEN_SHORT_DIGITS
  if (precision <= 8) return writeShortDigits(at, static_cast<std::uint32_t>(digits), precision, x);
#endif
  char text[32];
  // (Nine digits and fewer in 32-bit arithmetic, which divides faster.)
  if (precision <= 9)
    writeDigits(text, static_cast<std::uint32_t>(digits), precision);
  else
    writeDigits(text, digits, precision);
  // Trailing zeros are dropped, and the point when no digit follows it.
  int kept = precision;
  if (x >= -4 && x < precision) {
    if (x >= 0) {
      while (kept > x + 1 && text[kept - 1] == '0') kept--;
      std::memcpy(at, text, 17);
      at += x + 1;
      if (kept > x + 1) {
        *at = '.';
        std::memcpy(at + 1, text + x + 1, 16);
        at += kept - x;
      }
    } else {
      while (text[kept - 1] == '0') kept--;
      // The leading "0." and zeros; the text is not a C string, and needs no end.
      const char leadingZeros[6] = {'0', '.', '0', '0', '0', '0'};
      std::memcpy(at, leadingZeros, sizeof leadingZeros);
      at += 1 - x;
      std::memcpy(at, text, 17);
      at += kept;
    }
    return at;
  }
  while (kept > 1 && text[kept - 1] == '0') kept--;
  at[0] = text[0];
  at[1] = '.';
  std::memcpy(at + 2, text + 1, 16);
  at += kept > 1 ? kept + 1 : 1;
  *at++ = 'e';
  *at++ = x < 0 ? '-' : '+';
  const int magnitude = x < 0 ? -x : x;
  if (magnitude >= 100) *at++ = static_cast<char>('0' + magnitude / 100);
  std::memcpy(at, digitPairs.text + 2 * (magnitude % 100), 2);
  return at + 2;
}
