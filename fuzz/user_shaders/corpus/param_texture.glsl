//!PARAM strength

   0.5  
1
//!TEXTURE lut
//!SIZE 4 4
00ff
//!HOOK MAIN
//!COMPONENTS +2
//!FORMAT rgb10_a2
//!WHEN nan inf -inf + *
x
