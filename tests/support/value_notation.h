// A compact, canonical text form of a Value for test tables:
// null, true, 5 (Integer), 5.0 or 2.5 (Number), 'text' (String),
// [a, b] (indexed part), {k: v} (keyed part), [a | k: v] (both), {} (empty Array).
// Bytes outside printable ASCII appear as \xNN.
#pragma once

#include <string>

#include "value/value.h"

std::string Notation(const Value& value);
