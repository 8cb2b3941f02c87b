//!HOOK MAIN
//!BIND MAIN
//!COMPUTE 8 8
void hook() { texelFetch(MAIN_raw, p, 0); }
