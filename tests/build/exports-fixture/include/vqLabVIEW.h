/* Fixture of the export check: an export declared through a macro. */
#ifndef VQLABVIEW_H
#define VQLABVIEW_H
#include "vqAPI.h"
#define FIXTURE_READER(name) VQ_API_EXPORT int name(int n)
FIXTURE_READER(vqLvByMacro);
#endif
