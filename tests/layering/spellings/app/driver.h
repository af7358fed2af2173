/*
 * An empty but complete type, enough for including sources to define a Driver.
 */
#pragma once
struct Driver {};
