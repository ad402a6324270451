// The margin kinds, one row each: what follows the code word of an entry in
// the margins file, how the parameter object is built from it, and which
// margin class goes with it. Adding a kind is adding a row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "margins/margin.hpp"

// What an entry of the margins file gives after its code word.
struct EntryArguments {
  std::vector<double> numbers;  // the kind's numberCount numbers, in file order
  std::string word;             // the kind's word, when it takes one
  int format = 0;               // option -f, which the moments kind turns into flags
};

// The word an entry takes after its numbers.
enum class EntryWord {
  none,
  fileName,  // the name of a sample file (vector layout), read at once
  ignored,   // any word, read and not used
};

struct MarginKind {
  char code;        // first character of the code word, lower case
  char second;      // second character that selects this row; '\0': any other
  int numberCount;  // numbers that follow the code word
  EntryWord word;
  bool extremes;  // a second character x selects extreme rank probabilities
  // The parameter object of an entry. It is studentized already only where
  // the kind's own checks need that (moments); every failure it meets ends
  // the program with its message.
  std::unique_ptr<MarginParam> (*makeParam)(const EntryArguments& arguments);
  // The margin over row for a parameter object of the kind's class; null
  // when param is of another class.
  Margin* (*makeMargin)(int nmbScen, Vector row, const MarginParam& param, double maxError,
                        bool equiProb, bool useExtremes);
};

// How the first character of a code word may be written: the margins file
// knows lower case only, initMargin either case.
enum class CodeCase { lower, either };

// A code word looked up in the table of kinds.
struct MarginCode {
  const MarginKind* kind = nullptr;  // null: the code word names no kind
  bool useExtremes = false;          // the kind allows it and the second character is x
};

// The row for a code word: its first character (in lower case, or in either
// case as letterCase allows), and its second where that selects a row (bs
// against b). A second character x (lower case only) asks for extreme rank
// probabilities where the kind allows them.
MarginCode lookupMarginCode(const std::string& code, CodeCase letterCase);
