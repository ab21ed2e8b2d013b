/* start_files_control.c - an empty DLL linked with GCC's usual start files: the control that
 * shows the frame registry probe sees the registration those start files make. */
__declspec(dllexport) int start_files_control = 1;
