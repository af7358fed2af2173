/*
 * A constant clock, inline so that several sources can include it.
 */
#pragma once
inline int Now() { return 1; }
