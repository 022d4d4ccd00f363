// The font library keeps a cache that it never frees; its 288 bytes are not ours and would
// fail every leak-checked run of the window's tests.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
