/*
 * An empty Report in the link header that btflash may include.
 */
#pragma once
struct Report {};
