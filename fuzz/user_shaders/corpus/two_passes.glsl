// a leading comment is ignored
//!DESC first pass
//!HOOK MAIN
//!BIND HOOKED
//!SAVE conv
//!WIDTH MAIN.w 2 *
//!HEIGHT MAIN.height 2 *
//!COMPONENTS 3
vec4 hook() { return HOOKED_tex(HOOKED_pos); }

  //!desc second
//!hook PREKERNEL
//!HOOK main
//!BIND conv
//!BIND MAIN
//!WHEN OUTPUT.w MAIN.w / 1.2 >
//!FORMAT RGBA16F
//!COMPUTE 32 32 8 0
void hook() { }
