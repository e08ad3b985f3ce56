// Window classes (RegisterClassExW, UnregisterClassW) and the module handle
// of the executable that stands for a null instance.
#include "window_classes.h"

namespace veska::platform {

namespace {

// The instance that GetModuleHandleW(NULL) reports for the executable.
HINSTANCE const kExecutableInstance = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000));

// Maps null to the executable's handle, so a class registered with a null instance is found with
// GetModuleHandleW(nullptr) and the other way round.
HINSTANCE NormalInstance(HINSTANCE instance) {
    return instance != nullptr ? instance : kExecutableInstance;
}

// Folds A to Z only, so "MyClass" and "MYCLASS" both become "myclass" while other letters stay
// distinct. The name must not be null.
std::wstring FoldName(LPCWSTR name) {
    std::wstring folded(name);
    for (auto& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return folded;
}

}  // namespace

// Registration and lookup must both build their keys here, or the same class could be filed under
// two different keys.
ClassKey ClassKeyOf(HINSTANCE instance, LPCWSTR name) {
    return ClassKey(NormalInstance(instance), FoldName(name));
}

}  // namespace veska::platform

using namespace veska::platform;

extern "C" {

// Returns the new atom, or 0 with the last error set. Arguments are checked before the tables are
// touched.
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
    if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXW) || wc->lpfnWndProc == nullptr ||
        wc->lpszClassName == nullptr || wc->lpszClassName[0] == L'\0' || wc->cbClsExtra < 0 ||
        wc->cbWndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ClassKey key = ClassKeyOf(wc->hInstance, wc->lpszClassName);
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    ATOM atom = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.classes.count(key) != 0) {
            error = ERROR_CLASS_ALREADY_EXISTS;
        } else if (s.atoms.size() >= 0x4000) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            do {
                // Continues from the last atom given out and wraps from 0xFFFF to 0xC000, skipping
                // those in use, so a freed atom is not handed out again at once.
                s.lastAtom = s.lastAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(s.lastAtom + 1);
            } while (s.atoms.count(s.lastAtom) != 0);
            atom = s.lastAtom;
            auto cls = std::make_shared<WindowClass>();
            cls->atom = atom;
            cls->proc = wc->lpfnWndProc;
            // key is moved from here on, which is fine because the duplicate check has already
            // used it.
            s.classes.emplace(std::move(key), std::move(cls));
            s.atoms.insert(atom);
        }
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    if (className == nullptr) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    ClassKey key = ClassKeyOf(instance, className);
    State& s = S();
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        auto it = s.classes.find(key);
        if (it == s.classes.end()) {
            error = ERROR_CLASS_DOES_NOT_EXIST;
        } else if (it->second->windows != 0) {
            error = ERROR_CLASS_HAS_WINDOWS;
        } else {
            // The atom is released before the class entry, since erasing the entry invalidates the
            // iterator it is read through.
            s.atoms.erase(it->second->atom);
            s.classes.erase(it);
        }
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

// Only the executable itself is known: a null name gives its handle, and a name of any kind fails.
HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) return kExecutableInstance;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

}  // extern "C"
