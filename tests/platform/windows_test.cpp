// Window classes, windows, stale handles and dispatch on the owning thread.
#include "test_window.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace {

// Tests window classes and windows from registration to destruction, including handles that no
// longer name a window and the rule that only the owning thread dispatches. The class test builds
// its records with ClassRecord and a procedure that does nothing. The window tests use
// RecordingClass, and those that judge dispatch by its shared log clear it first. Where a test
// peeks at its own thread's queue without a filter, it drains that queue beforehand.
LRESULT CALLBACK PlainProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

WNDCLASSEXW ClassRecord(const wchar_t* name, HINSTANCE instance = GetModuleHandleW(nullptr)) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &PlainProc;
    wc.hInstance = instance;
    wc.lpszClassName = name;
    wc.cbWndExtra = 4;
    return wc;
}

HWND CreateOf(const wchar_t* cls, HINSTANCE instance = GetModuleHandleW(nullptr)) {
    return CreateWindowExW(0, cls, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
}

TEST(WindowClassTest, RegistrationRules) {
    const HINSTANCE exe = GetModuleHandleW(nullptr);
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(GetModuleHandleW(nullptr), exe);

    struct BadCase {
        const char* what;
        WNDCLASSEXW wc;
    };
    BadCase bad[] = {
        {"wrong cbSize", ClassRecord(L"rules-class")},
        {"no class name", ClassRecord(nullptr)},
        {"no procedure", ClassRecord(L"rules-class")},
    };
    // Cases 0 and 2 start as valid records and are spoiled in one field here, while case 1 already
    // has its null name. Each record thus has a single reason to be refused.
    bad[0].wc.cbSize = sizeof(WNDCLASSEXW) - 1;
    bad[2].wc.lpfnWndProc = nullptr;
    for (const auto& c : bad) {
        SetLastError(0);
        EXPECT_EQ(RegisterClassExW(&c.wc), 0) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
    EXPECT_EQ(RegisterClassExW(nullptr), 0);

    const WNDCLASSEXW wc = ClassRecord(L"rules-class");
    const ATOM atom = RegisterClassExW(&wc);
    // The refused records used this name too, so success here also shows that they left no class
    // behind.
    ASSERT_NE(atom, 0);
    const WNDCLASSEXW upper = ClassRecord(L"RULES-Class");
    // The second spelling counts as a duplicate because class names are compared without regard to
    // case.
    for (const WNDCLASSEXW* again : {&wc, &upper}) {
        SetLastError(0);
        EXPECT_EQ(RegisterClassExW(again), 0);
        EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    }
    // The same name under another instance is another class.
    const HINSTANCE other = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x7000000));
    const WNDCLASSEXW elsewhere = ClassRecord(L"rules-class", other);
    const ATOM otherAtom = RegisterClassExW(&elsewhere);
    EXPECT_NE(otherAtom, 0);
    EXPECT_NE(otherAtom, atom);
    // Removes just the other instance's class. The executable's class of the same name stays for
    // the checks below, and the later creation under the other instance has to fail.
    EXPECT_TRUE(UnregisterClassW(L"rules-class", other));

    SetLastError(0);
    EXPECT_EQ(CreateOf(L"no-such-class"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    EXPECT_EQ(CreateOf(L"rules-class", other), nullptr) << "classes are per instance";

    // A third spelling still finds the class, and this window then blocks unregistering until it
    // is destroyed.
    HWND w = CreateOf(L"Rules-Class");
    ASSERT_NE(w, nullptr);
    SetLastError(0);
    EXPECT_FALSE(UnregisterClassW(L"rules-class", exe));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    ASSERT_TRUE(DestroyWindow(w));
    // A null instance means the executable's.
    EXPECT_TRUE(UnregisterClassW(L"rules-class", nullptr));
    // The cast is needed because a bare nullptr has a type of its own, and the list could not
    // deduce one element type.
    for (const wchar_t* gone : {L"rules-class", L"never-registered", static_cast<const wchar_t*>(nullptr)}) {
        SetLastError(0);
        EXPECT_FALSE(UnregisterClassW(gone, exe));
        EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    }
    EXPECT_EQ(CreateOf(L"rules-class"), nullptr);
    EXPECT_NE(RegisterClassExW(&wc), 0) << "a name can be registered again after unregistering";
    EXPECT_TRUE(UnregisterClassW(L"rules-class", exe));
}

TEST(WindowTest, UserDataSlot) {
    RecordingClass cls(L"userdata-class");
    HWND w = cls.Create();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(IsWindow(w));
    EXPECT_EQ(GetWindowLongPtrW(w, GWLP_USERDATA), 0);
    int object = 0;
    const LONG_PTR address = reinterpret_cast<LONG_PTR>(&object);
    // The result is the previous value: 0 from the fresh slot here, and the stored address when
    // the slot is reset below.
    EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, address), 0);
    EXPECT_EQ(reinterpret_cast<int*>(GetWindowLongPtrW(w, GWLP_USERDATA)), &object);
    EXPECT_EQ(SetWindowLongPtrW(w, GWLP_USERDATA, 0), address);
    SetLastError(0);
    // Index 0 addresses the extra window bytes. RecordingClass leaves cbWndExtra at 0, so there
    // are none and the index is out of range.
    EXPECT_EQ(GetWindowLongPtrW(w, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    EXPECT_TRUE(DestroyWindow(w));
}

TEST(WindowTest, StaleAndBogusHandlesAreRejected) {
    RecordingClass::Clear();
    RecordingClass cls(L"stale-class");
    DrainQueue();
    HWND w = cls.Create();
    HWND live = cls.Create();
    ASSERT_TRUE(w && live);
    int object = 0;
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&object));
    // The posts alternate between w, live and w, so destroying w must remove messages on both
    // sides of the one that stays.
    ASSERT_TRUE(PostMessageW(w, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessageW(live, WM_USER + 2, 0, 0));
    ASSERT_TRUE(PostMessageW(w, WM_USER + 3, 0, 0));
    MSG saved{};
    // Copies the message without taking it out. Both of w's messages are still queued when the
    // window is destroyed, and the copy can be dispatched afterwards.
    ASSERT_TRUE(PeekMessageW(&saved, w, 0, 0, PM_NOREMOVE));
    ASSERT_TRUE(DestroyWindow(w));

    // Messages still queued for the destroyed window are gone; others stay.
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.hwnd, live);
    EXPECT_EQ(m.message, WM_USER + 2);
    EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(DispatchMessageW(&saved), 0) << "a message of a destroyed window is not dispatched";
    EXPECT_TRUE(RecordingClass::Calls().empty());

    unsigned tid = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, [](void*) -> unsigned { return 0; }, nullptr, 0, &tid));
    ASSERT_NE(thread, nullptr);
    // The thread handle stays open until after the loop, so it is a valid handle of the wrong kind
    // rather than a stale one. The last entry is an ordinary address.
    const HWND bogus[] = {w, nullptr, HWND_MESSAGE, reinterpret_cast<HWND>(INVALID_HANDLE_VALUE),
                          reinterpret_cast<HWND>(thread), reinterpret_cast<HWND>(&object)};
    for (HWND h : bogus) {
        if (h == nullptr) {
            EXPECT_FALSE(IsWindow(h));
            EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 0);
            continue;  // PostMessageW(NULL) posts a thread message
        }
        SetLastError(0);
        EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0)) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << h;
        EXPECT_FALSE(IsWindow(h)) << h;
        EXPECT_EQ(GetWindowLongPtrW(h, GWLP_USERDATA), 0) << h;
        EXPECT_EQ(SetWindowLongPtrW(h, GWLP_USERDATA, 1), 0) << h;
        EXPECT_FALSE(DestroyWindow(h)) << h;
    }
    // Window handles are not thread handles either.
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(live), 0), WAIT_FAILED);
    EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(live)));
    // The refused CloseHandle must not have harmed the window.
    EXPECT_TRUE(IsWindow(live));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    // A new window never reuses the handle of a destroyed one.
    HWND fresh = cls.Create();
    EXPECT_NE(fresh, w);
    // Checked while fresh is alive: if the new window had taken over the old slot, the old value
    // must still not name it.
    EXPECT_FALSE(IsWindow(w));
    DestroyWindow(fresh);
    DestroyWindow(live);
}

// Shared by the test and the owner thread. cls is borrowed and must outlive the thread, and window
// is handed over once through the promise. loopResult is a plain int, so the test reads it only
// after waiting for the thread to end; -1 means the loop never stored a result.
struct OwnerThread {
    const RecordingClass* cls;
    std::promise<HWND> window;
    int loopResult = -1;
};

// Creates a window and runs a message loop until its procedure posts a quit.
unsigned __stdcall OwnerMain(void* arg) {
    auto* o = static_cast<OwnerThread*>(arg);
    // Set only after creation, so the test cannot post to a window that does not exist yet. If
    // creation fails, the null handle is passed on and the test stops at its own check.
    o->window.set_value(o->cls->Create());
    MSG m;
    BOOL r;
    // GetMessageW returns 0 for WM_QUIT and -1 on failure, so the comparison with 0 ends the loop
    // in both cases; testing for non-zero would keep looping on an error.
    while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    // WM_QUIT carries the argument of PostQuitMessage in wParam, which is how the 5 posted by the
    // test comes back.
    o->loopResult = static_cast<int>(m.wParam);
    return 0;
}

TEST(WindowTest, DispatchRunsOnTheOwnerThreadOnly) {
    RecordingClass::Clear();
    RecordingClass cls(L"owner-class");
    OwnerThread owner{&cls, {}, -1};
    auto windowFuture = owner.window.get_future();
    unsigned tid = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &OwnerMain, &owner, 0, &tid));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(windowFuture.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    HWND w = windowFuture.get();
    ASSERT_NE(w, nullptr);

    // Not the owner: no destroy, no dispatch.
    SetLastError(0);
    EXPECT_FALSE(DestroyWindow(w));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Built by hand and never queued. If dispatching it here reached the procedure, the log would
    // hold a fourth entry and the size check below would fail.
    MSG forged{};
    forged.hwnd = w;
    forged.message = WM_USER + 50;
    EXPECT_EQ(DispatchMessageW(&forged), 0);

    ASSERT_TRUE(PostMessageW(w, WM_USER + 1, 11, 12));
    ASSERT_TRUE(PostMessageW(w, WM_USER + 2, 21, 22));
    ASSERT_TRUE(PostMessageW(w, WM_APP + 99, 5, 0));  // the procedure answers with a quit
    ASSERT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_EQ(owner.loopResult, 5);

    // Taken after the thread has ended, so the log is complete. Only the three posted messages are
    // expected: creating the window and losing it with its thread must add no entries.
    const auto calls = RecordingClass::Calls();
    const UINT expected[] = {WM_USER + 1, WM_USER + 2, WM_APP + 99};
    ASSERT_EQ(calls.size(), std::size(expected));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].message, expected[i]);
        EXPECT_EQ(calls[i].window, w);
        EXPECT_EQ(calls[i].thread, tid) << "procedure ran on thread " << calls[i].thread;
    }
    EXPECT_EQ(calls[0].wParam, 11u);
    EXPECT_EQ(calls[0].lParam, 12);

    // The owner has ended: its window went with it, so the class is free.
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessageW(w, WM_USER, 0, 0));
    // Succeeds only if no window of the class is left. The destructor of cls repeats the call
    // later and ignores its result.
    EXPECT_TRUE(UnregisterClassW(cls.name(), GetModuleHandleW(nullptr)));
}

TEST(WindowTest, DispatchReturnsTheProcedureResultAndIgnoresThreadMessages) {
    RecordingClass::Clear();
    RecordingClass cls(L"result-class");
    DrainQueue();
    HWND w = cls.Create();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(PostMessageW(w, WM_USER + 8, 0, 0));
    // With a null window the message goes to the calling thread's own queue, behind the one for w,
    // so the peeks below return them in that order.
    ASSERT_TRUE(PostMessageW(nullptr, WM_USER + 9, 0, 0));
    MSG m;
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(TranslateMessage(&m));
    // WM_USER is 1024, so the expected result is 1024 + 8 + 100000 = 101032. The other dispatches
    // here give 0, so this number has to come from the procedure.
    EXPECT_EQ(DispatchMessageW(&m), RecordingClass::ResultFor(WM_USER + 8));
    ASSERT_TRUE(PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE));
    // This message has no window and so no procedure to call; the log must stay at one entry.
    EXPECT_EQ(DispatchMessageW(&m), 0);
    EXPECT_EQ(DispatchMessageW(nullptr), 0);
    EXPECT_EQ(RecordingClass::Calls().size(), 1u);
    EXPECT_EQ(DefWindowProcW(w, WM_USER, 1, 2), 0);
    DestroyWindow(w);
}

}  // namespace
