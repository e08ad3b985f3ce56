// Runs a parse with the calling thread switched to the C library's "C"
// locale object, and back after it: numbers then read the same whatever
// locale the host set.
#pragma once

#include <locale.h>

// json-c reads numbers in the "C" locale whatever the thread's: each parse
// duplicates the thread's locale, derives a "C" numeric locale from the
// copy and frees both again, which costs a tenth of a small document's
// parse. Starting from the C library's own "C" locale object all three
// steps are immediate, so the parse runs with the thread switched to that
// object and back after it. json-c reads the same either way: it parses
// numbers in "C", and its other tests are on ASCII bytes.
class CLocaleScope {
public:
#if defined(LC_ALL_MASK)
    CLocaleScope() : previous_(CLocale() != locale_t{} ? uselocale(CLocale()) : locale_t{}) {}
    ~CLocaleScope() {
        if (previous_ != locale_t{}) uselocale(previous_);
    }

private:
    static locale_t CLocale() {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
        return c;
    }
    const locale_t previous_;
#else
    CLocaleScope() {}  // no per-thread locales: json-c keeps its own way
#endif
};
