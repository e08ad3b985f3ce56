// A compact notation of Values for test tables.
#pragma once

#include <string>
#include <string_view>

#include "value.h"

// A canonical text form that tells every kind apart: null, true, 5
// (Integer), 5.0 or 2.5 (Number), 'text' (String), [a, b] (indexed part),
// {k: v} (keyed part), [a | k: v] (both), {} (empty Array). Bytes outside
// printable ASCII appear as \xNN.
std::string Notation(const Value& value);

// Builds a Value from notation: null, true, false, 5 (Integer), 2.5 or 1e20
// (Number), 'text' (String, with \' \\ \n \r \t \xHH escapes), [x, y]
// (indexed part), {k: v, 'any:key': w} (keyed part; bare keys are letters,
// digits, _ . -); [] and {} are empty Arrays. A syntax error fails the test.
Value V(std::string_view notation);
