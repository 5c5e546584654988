/* The shared library is made of the subsystem archives; CMake needs one source. */
typedef int vq_empty_translation_unit;
