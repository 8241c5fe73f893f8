// The port operations' platform surface on Windows: the real communications API.
#pragma once
#include <windows.h>
