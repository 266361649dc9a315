/* The shared library is made of the module archives; this file gives the target a source. */
