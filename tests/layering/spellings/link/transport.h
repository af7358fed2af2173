/*
 * An empty Transport, complete so that hpp.cpp can define one.
 */
#pragma once
struct Transport {};
