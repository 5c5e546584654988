/* Fixture of the export check: declares nothing exported. */
#ifndef VQRESULTCODES_H
#define VQRESULTCODES_H
typedef int VQResult_fixture;
#endif
