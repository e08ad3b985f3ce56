// Window classes (RegisterClassExW, UnregisterClassW) and module handles:
// the executable's stands for a null instance; any other module's is the
// address it is mapped at.
#include "window_classes.h"

#include <dlfcn.h>
#include <sys/auxv.h>

namespace veska::platform {

namespace {

// The instance that GetModuleHandleW(NULL) reports for the executable.
HINSTANCE const kExecutableInstance = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000));

// Gives null and the executable's handle the same key, so a class registered with one is found
// with the other.
HINSTANCE NormalInstance(HINSTANCE instance) {
    return instance != nullptr ? instance : kExecutableInstance;
}

// Folds A to Z only, whatever the locale: "MyWnd" becomes "mywnd", while accented letters stay as
// they are. The name must not be null, which the callers check first.
std::wstring FoldName(LPCWSTR name) {
    std::wstring folded(name);
    for (auto& c : folded)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return folded;
}

}  // namespace

// Registration, removal and window creation all build their key here, so they agree on what counts
// as the same class.
ClassKey ClassKeyOf(HINSTANCE instance, LPCWSTR name) {
    return ClassKey(NormalInstance(instance), FoldName(name));
}

}  // namespace veska::platform

using namespace veska::platform;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
    if (wc == nullptr || wc->cbSize != sizeof(WNDCLASSEXW) || wc->lpfnWndProc == nullptr ||
        wc->lpszClassName == nullptr || wc->lpszClassName[0] == L'\0' || wc->cbClsExtra < 0 ||
        wc->cbWndExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ClassKey key = ClassKeyOf(wc->hInstance, wc->lpszClassName);
    State& s = S();
    // Errors are noted under the lock and reported after it, because SetLastError may need
    // State::mu itself.
    DWORD error = ERROR_SUCCESS;
    ATOM atom = 0;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.classes.count(key) != 0) {
            error = ERROR_CLASS_ALREADY_EXISTS;
        } else if (s.atoms.size() >= 0x4000) {
            // Atoms run from 0xC000 to 0xFFFF, which is 0x4000 values. With all of them taken, the
            // search below would never end.
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            do {
                // lastAtom starts at 0xBFFF, so the first atom is 0xC000; after 0xFFFF the search
                // goes back to 0xC000 and skips atoms still in use.
                s.lastAtom = s.lastAtom == 0xFFFF ? 0xC000 : static_cast<ATOM>(s.lastAtom + 1);
            } while (s.atoms.count(s.lastAtom) != 0);
            atom = s.lastAtom;
            auto cls = std::make_shared<WindowClass>();
            cls->atom = atom;
            cls->proc = wc->lpfnWndProc;
            s.classes.emplace(std::move(key), std::move(cls));
            s.atoms.insert(atom);
        }
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return atom;
}

// Refuses while the class has windows. CreateWindowExW raises that count and EraseWindow lowers
// it, both under State::mu.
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
            // Comes before the class is erased, as the atom is read through the same iterator.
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

// Only the null name resolves; every other name is reported as not found, even if such a module is
// loaded.
HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName == nullptr) return kExecutableInstance;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    // Exactly one of these two flags must be given: the pin == uncounted test below turns away
    // both together as well as neither.
    const bool pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    const bool uncounted = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
    // Cleared first, so that a failure further down leaves null in the caller's variable.
    if (module != nullptr) *module = nullptr;
    if (module == nullptr || (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0 || pin == uncounted) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info found{};
    Dl_info executable{};
    // With the from-address flag, moduleName is not text but an address inside the wanted module;
    // dladdr returns 0 if no loaded object contains it.
    if (dladdr(moduleName, &found) == 0 || found.dli_fbase == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The executable's program headers lie inside its own mapping.
    const void* programHeaders = reinterpret_cast<const void*>(getauxval(AT_PHDR));
    // Equal base addresses mean the address lies in the executable, which is then reported by the
    // same handle as GetModuleHandleW(NULL).
    const bool isExecutable = dladdr(programHeaders, &executable) != 0 && executable.dli_fbase == found.dli_fbase;
    // The executable stays mapped for the life of the process, so pinning it takes no work.
    if (pin && !isExecutable) {
        // A second open that changes nothing but the module's unload rule.
        if (dlopen(found.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    }
    *module = isExecutable ? kExecutableInstance : static_cast<HMODULE>(found.dli_fbase);
    return TRUE;
}

}  // extern "C"
