/*
 * Turns a Value into a compact text and such a text back into a Value, so that tests can write and
 * compare nested values as strings. Writing recurses through elements and members. Reading is a
 * recursive descent over one string with a single position that only moves forward; errors are
 * thrown inside the reader and become a test failure at its entry point.
 */
#include "value_notation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Printable ASCII is kept, except the backslash and the quote; other bytes become \x and two
// uppercase hex digits, so a newline gives \x0A. The loop variable is unsigned so that bytes from
// 0x80 up are not sign-extended when formatted.
std::string Escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '\'') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string NumberText(double number) {
    char buffer[40];
    // Seventeen significant digits are enough to tell any two doubles apart, at the price of texts
    // such as 0.10000000000000001 for 0.1.
    std::snprintf(buffer, sizeof buffer, "%.17g", number);
    std::string text = buffer;
    // A whole number gets ".0", so the double 3 reads "3.0" and differs from the integer "3". The
    // letters keep the suffix off exponents such as "1e+20" and off "inf" and "nan".
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

// Scalars return from the switch, and an array goes on to the code below it. There, elements alone
// give "[1, 2]", members alone "{k: 3}" and both "[1, 2 | k: 3]". An array with neither gives
// "{}", also when it was read from "[]".
std::string Notation(const Value& value) {
    switch (value.Kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Boolean: return value.AsBool() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(value.AsInteger());
    case ValueKind::Number: return NumberText(value.AsNumber());
    case ValueKind::String: return "'" + Escaped(value.AsString()) + "'";
    case ValueKind::Array: break;
    }
    std::string indexed;
    for (auto it = value.ElementsBegin(); it != value.ElementsEnd(); ++it) {
        if (!indexed.empty()) indexed += ", ";
        indexed += Notation(*it);
    }
    std::string keyed;
    for (auto it = value.MembersBegin(); it != value.MembersEnd(); ++it) {
        if (!keyed.empty()) keyed += ", ";
        keyed += Escaped(std::string(it->first)) + ": " + Notation(it->second);
    }
    if (value.Size() > 0 && value.KeyCount() > 0) return "[" + indexed + " | " + keyed + "]";
    if (value.Size() > 0) return "[" + indexed + "]";
    return "{" + keyed + "}";
}

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // The text must hold exactly one value; blanks may follow it, anything else is an error.
    Value Document() {
        Value v = Parse();
        Skip();
        if (pos_ != text_.size()) Fail("trailing text");
        return v;
    }

private:
    [[noreturn]] void Fail(const char* what) {
        throw std::invalid_argument(std::string(what) + " at " + std::to_string(pos_) + " in " +
                                    std::string(text_));
    }
    void Skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    }
    // Skips blanks first, so a mismatch consumes nothing but blanks and the caller can try another
    // character.
    bool Eat(char c) {
        Skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Bare keys and number words; a key with ":" or other bytes is quoted.
    static bool IsBare(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    }
    std::string Quoted() {
        std::string out;
        ++pos_;  // opening quote
        while (pos_ < text_.size() && text_[pos_] != '\'') {
            char c = text_[pos_++];
            if (c == '\\' && pos_ < text_.size()) {
                char e = text_[pos_++];
                switch (e) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'x':
                    // Takes two hex digits, so \x41 gives 'A'. Without a hex digit stoi throws,
                    // which ends the reading like any other error.
                    c = static_cast<char>(std::stoi(std::string(text_.substr(pos_, 2)), nullptr, 16));
                    pos_ += 2;
                    break;
                // Any other escaped character stands for itself, which covers the backslash and
                // the quote.
                default: c = e; break;
                }
            }
            out += c;
        }
        if (pos_ >= text_.size()) Fail("unterminated string");
        ++pos_;
        return out;
    }
    std::string Key() {
        Skip();
        if (pos_ < text_.size() && text_[pos_] == '\'') return Quoted();
        size_t start = pos_;
        while (pos_ < text_.size() && IsBare(text_[pos_])) ++pos_;
        if (start == pos_) Fail("key expected");
        return std::string(text_.substr(start, pos_ - start));
    }
    Value Parse() {
        Skip();
        if (pos_ >= text_.size()) Fail("value expected");
        char c = text_[pos_];
        if (c == '\'') return Value(Quoted());
        if (c == '[') {
            ++pos_;
            Value list;
            list.MakeArray();
            // The empty list is handled before the loop, because the loop demands a value after
            // the bracket and after each comma; "[1,]" is therefore an error.
            if (Eat(']')) return list;
            do {
                // Writing at index Size() appends. The right side of the assignment is evaluated
                // first, so the reference to the new element is not held while nested values are
                // parsed.
                list.Element(static_cast<uint32_t>(list.Size())) = Parse();
            } while (Eat(','));
            if (!Eat(']')) Fail("] expected");
            return list;
        }
        if (c == '{') {
            ++pos_;
            Value map;
            map.MakeArray();
            if (Eat('}')) return map;
            do {
                std::string key = Key();
                if (!Eat(':')) Fail(": expected");
                map.Member(key) = Parse();
            } while (Eat(','));
            if (!Eat('}')) Fail("} expected");
            return map;
        }
        // The plus sign is accepted here, but not in keys, for exponents such as 1e+20.
        size_t start = pos_;
        while (pos_ < text_.size() && (IsBare(text_[pos_]) || text_[pos_] == '+')) ++pos_;
        std::string word(text_.substr(start, pos_ - start));
        if (word == "null") return Value();
        if (word == "true") return Value(true);
        if (word == "false") return Value(false);
        // A word without a point or an exponent is an integer if it fits 32 bits. 3000000000 does
        // not, so it goes on to become a double, and so does 3.0 because of its point.
        if (word.find_first_of(".eE") == std::string::npos) {
            size_t used = 0;
            long long n = std::stoll(word, &used);
            if (used == word.size() && n >= INT32_MIN && n <= INT32_MAX) return Value(static_cast<int32_t>(n));
        }
        size_t used = 0;
        double d = std::stod(word, &used);
        // stod stops at the first character it cannot use, so "1.5x" uses 3 of 4 characters and is
        // rejected.
        if (used != word.size()) Fail("bad number");
        return Value(d);
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace

// A mistake in the notation fails the running test and yields a null value, so no exception from
// the reader reaches the test body.
Value V(std::string_view notation) {
    try {
        return Reader(notation).Document();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "bad notation: " << e.what();
        return Value();
    }
}
