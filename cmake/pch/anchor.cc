// Gives the precompiled-header targets (cmake/pch.cmake) a translation unit of their own.
