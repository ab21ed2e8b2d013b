/* check_system.h - the Windows services that the module check (module_check.c) uses.
 *
 * They live in check_system.c, always built with the compiler's default convention, and are
 * declared __cdecl here, so that module_check.c may be built with stdcall as its default
 * (-mrtd): GCC under -mrtd leaves the Windows API's stdcall names undecorated for the linker to
 * match, which it does only for import entries that something else pulled in. So
 * module_check.c includes no Windows header; every call it makes into the system goes through
 * these. */
#ifndef CHECK_SYSTEM_H
#define CHECK_SYSTEM_H

#include <stddef.h>

#define SYS_CALL __cdecl

/* LoadLibraryA, GetProcAddress, FreeLibrary; sys_is_loaded: GetModuleHandleA. */
void* SYS_CALL sys_load(const char* path);
void* SYS_CALL sys_symbol(void* dll, const char* name);
void SYS_CALL sys_unload(void* dll);
int SYS_CALL sys_is_loaded(const char* file_name);
unsigned long SYS_CALL sys_last_error(void);

void SYS_CALL sys_sleep_ms(unsigned ms);
/* Threads of this process (a toolhelp snapshot) and its open handles; -1 when unknown. */
int SYS_CALL sys_thread_count(void);
long SYS_CALL sys_handle_count(void);
/* The system clock as seconds since 1970. */
double SYS_CALL sys_unix_now(void);

/* Files and directories; 1 for success. */
int SYS_CALL sys_full_path(const char* name, char* out, size_t size);
int SYS_CALL sys_copy_file(const char* from, const char* to);
void SYS_CALL sys_delete_file(const char* name);
int SYS_CALL sys_file_exists(const char* name);
/* Creates a directory named after the process and makes it the current one; and back. */
int SYS_CALL sys_enter_scratch_dir(void);
void SYS_CALL sys_leave_scratch_dir(void);

/* The fixed version of a file's version resource, its FileVersion text and whether it is a
 * DLL; 0 when it has none. */
int SYS_CALL sys_file_version(const char* path, unsigned version[4], char* text, size_t size,
                              int* is_dll);

/* After `seconds`, or at an unhandled exception, prints a FAIL line for *step and ends the
 * process (exit codes 4 and 3). */
void SYS_CALL sys_start_watchdog(unsigned seconds, const char* volatile* step);
void SYS_CALL sys_catch_faults(const char* volatile* step);

#endif /* CHECK_SYSTEM_H */
