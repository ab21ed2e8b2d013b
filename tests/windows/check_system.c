/* check_system.c - the Windows services of check_system.h, with the compiler's default calling
 * convention whatever module_check.c is built with. */
#include <windows.h>
#include <tlhelp32.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check_system.h"

/* Thin wrappers over Win32 calls: loading DLLs and resolving symbols, counting threads and
   handles, file and scratch directory work, and reading version resources. Two statics tie the
   rest together: the scratch directory's name and a pointer to the caller's current step. The
   watchdog thread and the exception filter use both to print a FAIL line, leave the scratch
   directory and end the process, so the step pointer is stored before either is armed. */
void* SYS_CALL sys_load(const char* path) {
    return LoadLibraryA(path);
}

void* SYS_CALL sys_symbol(void* dll, const char* name) {
    FARPROC p = GetProcAddress((HMODULE)dll, name);
    void* q = NULL;
    /* Copies the bits because ISO C defines no conversion from a function pointer to void*. */
    memcpy(&q, &p, sizeof q);
    return q;
}

void SYS_CALL sys_unload(void* dll) {
    FreeLibrary((HMODULE)dll);
}

/* GetModuleHandleA takes no reference, so asking does not keep the DLL loaded. */
int SYS_CALL sys_is_loaded(const char* file_name) {
    return GetModuleHandleA(file_name) != NULL;
}

unsigned long SYS_CALL sys_last_error(void) {
    return GetLastError();
}

void SYS_CALL sys_sleep_ms(unsigned ms) {
    Sleep(ms);
}

int SYS_CALL sys_thread_count(void) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int n = 0;
    THREADENTRY32 e;
    /* Thread32First fails unless dwSize is set beforehand. */
    e.dwSize = sizeof e;
    for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
        /* The snapshot covers the threads of the whole system, whatever process id it was given. */
        if (e.th32OwnerProcessID == GetCurrentProcessId()) {
            ++n;
        }
    }
    CloseHandle(snap);
    return n;
}

long SYS_CALL sys_handle_count(void) {
    DWORD n = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &n) ? (long)n : -1;
}

double SYS_CALL sys_unix_now(void) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    /* FILETIME counts 100 ns units: a count of 116444736010000000 leaves 10000000, which gives 1.0
       s. */
    return (double)(t.QuadPart - 116444736000000000ULL) / 1e7;
}

int SYS_CALL sys_full_path(const char* name, char* out, size_t size) {
    DWORD n = GetFullPathNameA(name, (DWORD)size, out, NULL);
    /* When the buffer is too small, the result is the size needed, terminator included: a
       10-character path returns 11 for size 10 (failure) and 10 for size 11 (success). */
    return n > 0 && n < size;
}

int SYS_CALL sys_copy_file(const char* from, const char* to) {
    return CopyFileA(from, to, FALSE) != 0;
}

void SYS_CALL sys_delete_file(const char* name) {
    DeleteFileA(name);
}

int SYS_CALL sys_file_exists(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

static char g_scratch[64];

int SYS_CALL sys_enter_scratch_dir(void) {
    snprintf(g_scratch, sizeof g_scratch, "module_check_%lu", GetCurrentProcessId());
    CreateDirectoryA(g_scratch, NULL);
    return SetCurrentDirectoryA(g_scratch) != 0;
}

void SYS_CALL sys_leave_scratch_dir(void) {
    /* An empty name means there is nothing to leave, so a repeated call does not climb another
       level. */
    if (g_scratch[0] != '\0') {
        /* Windows does not remove a directory that is still the process's current one. */
        SetCurrentDirectoryA("..");
        RemoveDirectoryA(g_scratch);
        g_scratch[0] = '\0';
    }
}

int SYS_CALL sys_file_version(const char* path, unsigned version[4], char* text, size_t size,
                              int* is_dll) {
    DWORD ignored = 0;
    DWORD n = GetFileVersionInfoSizeA(path, &ignored);
    if (n == 0) {
        return 0;
    }
    void* info = malloc(n);
    if (info == NULL || !GetFileVersionInfoA(path, 0, n, info)) {
        free(info);
        return 0;
    }
    VS_FIXEDFILEINFO* fixed = NULL;
    char* value = NULL;
    UINT len = 0;
    int ok = VerQueryValueA(info, "\\", (void**)&fixed, &len) && fixed != NULL;
    if (ok) {
        /* Each DWORD packs two parts: 0x00010002 gives 1 and 2. */
        version[0] = HIWORD(fixed->dwFileVersionMS);
        version[1] = LOWORD(fixed->dwFileVersionMS);
        version[2] = HIWORD(fixed->dwFileVersionLS);
        version[3] = LOWORD(fixed->dwFileVersionLS);
        *is_dll = fixed->dwFileType == VFT_DLL;
        /* A resource without this string still succeeds, with empty text. */
        text[0] = '\0';
        if (VerQueryValueA(info, "\\StringFileInfo\\040904b0\\FileVersion", (void**)&value, &len) &&
            value != NULL) {
            snprintf(text, size, "%s", value);
        }
    }
    /* fixed and value point into this block, so their contents are copied out first. */
    free(info);
    return ok;
}

static const char* volatile* g_step;

static DWORD WINAPI watchdog(LPVOID seconds) {
    Sleep((DWORD)(uintptr_t)seconds * 1000);
    printf("FAIL %s: still running after %u s\n", *g_step, (unsigned)(uintptr_t)seconds);
    fflush(stdout);
    sys_leave_scratch_dir();
    ExitProcess(4);
    return 0;
}

void SYS_CALL sys_start_watchdog(unsigned seconds, const char* volatile* step) {
    g_step = step;
    HANDLE t = CreateThread(NULL, 0, watchdog, (LPVOID)(uintptr_t)seconds, 0, NULL);
    if (t != NULL) {
        /* Closing the handle does not end the thread. */
        CloseHandle(t);
    }
}

static LONG WINAPI on_fault(EXCEPTION_POINTERS* info) {
    printf("FAIL %s: exception 0x%08lx at %p\n", *g_step, info->ExceptionRecord->ExceptionCode,
           info->ExceptionRecord->ExceptionAddress);
    fflush(stdout);
    sys_leave_scratch_dir(); /* removed when the run had left nothing in it */
    ExitProcess(3);
    return EXCEPTION_EXECUTE_HANDLER;
}

void SYS_CALL sys_catch_faults(const char* volatile* step) {
    g_step = step;
    /* Keeps system error dialogs from halting an unattended run. */
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(on_fault);
}
