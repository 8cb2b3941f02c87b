// Preloaded into the AddressSanitizer tree's tests that need it and every process they start: what
// the leak check needs of two libraries that keep or lose memory of their own.
//
// The GL stack's libraries (libglvnd's libGL and libEGL, which SDL opens and closes with each window,
// with their dispatch libraries; Mesa's driver and vendor libraries) and libdbus stay mapped once
// their loaders close them. They keep allocations in their own globals until the process ends;
// unmapped at SDL_GL_UnloadLibrary or SDL_Quit, those globals no longer count as roots, and the leak
// check reports the blocks as leaks of an "<unknown module>" that no suppression can name. Other
// libraries unload as usual: the program's FFmpeg loader relies on it.
//
// fontconfig loses a few hundred bytes while its XML parser reads the configuration (a direct leak,
// so FcFini cannot free it either). Its code keeps no frame pointers: the leak's stack, like that of
// a pattern or character set our code forgets to destroy, stops inside the library, so no suppression
// can tell the two apart, and unwinding malloc's stacks from the debug tables instead deadlocks with
// the GL driver's JIT inside libgcc's unwinder. What the calls that load a configuration allocate, on
// the calling thread, is left out of the leak check here; everything else of fontconfig's is checked.
//
// Plain C without the sanitizers: it also loads into the programs a test starts that are not
// sanitized (Xvfb, mpv, python), where the LeakSanitizer calls are absent. ASan's own dlclose
// interceptor reaches this one through RTLD_NEXT, so it works in sanitized processes as well.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <string.h>

static int kept_mapped(const char* path) {
  const char* suffix = "_dri.so";
  size_t n = strlen(path), k = strlen(suffix);
  return (n >= k && strcmp(path + n - k, suffix) == 0) || strstr(path, "/libGL.so") != NULL ||
         strstr(path, "/libEGL.so") != NULL || strstr(path, "/libGLX_mesa.so") != NULL ||
         strstr(path, "/libEGL_mesa.so") != NULL || strstr(path, "/libdbus-1.so") != NULL;
}

int dlclose(void* handle) {
  static int (*next)(void*);
  if (next == NULL) next = (int (*)(void*))dlsym(RTLD_NEXT, "dlclose");
  struct link_map* map = NULL;
  if (handle != NULL && dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != NULL && map->l_name != NULL &&
      kept_mapped(map->l_name)) {
    // The reference this takes is never given back: the library stays until the process ends.
    (void)dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
  }
  return next(handle);
}

// Defined by the sanitizer run time of a sanitized process; absent elsewhere.
void __lsan_disable(void) __attribute__((weak));
void __lsan_enable(void) __attribute__((weak));

typedef int FcBool;
typedef struct _FcConfig FcConfig;
typedef unsigned char FcChar8;

#define NEXT(name) \
  static __typeof__(name)* next; \
  if (next == NULL) next = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)
#define LOADING(type, call) \
  if (__lsan_disable != NULL) __lsan_disable(); \
  type result = call; \
  if (__lsan_enable != NULL) __lsan_enable(); \
  return result

// The program and the subtitle tests load the default configuration through FcInit; libass, which
// the tests compare subtitles with, loads its own through FcInitLoadConfig and FcConfigParseAndLoad.
FcBool FcInit(void);
FcConfig* FcInitLoadConfig(void);
FcBool FcConfigParseAndLoad(FcConfig* config, const FcChar8* file, FcBool complain);

FcBool FcInit(void) {
  NEXT(FcInit);
  LOADING(FcBool, next());
}

FcConfig* FcInitLoadConfig(void) {
  NEXT(FcInitLoadConfig);
  LOADING(FcConfig*, next());
}

FcBool FcConfigParseAndLoad(FcConfig* config, const FcChar8* file, FcBool complain) {
  NEXT(FcConfigParseAndLoad);
  LOADING(FcBool, next(config, file, complain));
}
