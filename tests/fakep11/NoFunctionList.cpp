// A shared library that is not a PKCS#11 module: it exports no C_GetFunctionList.
extern "C" int fakep11_not_a_module(void) { return 0; }
