// A name on an NTFS volume as ntfs-3g lists it: its UTF-16 units as UTF-8, where a
// surrogate without its other half takes the three bytes its value would (which no
// UTF-8 decoder accepts, so that the layer's name decoding keeps them as bytes).
#pragma once

#include <cstddef>
#include <string>

std::string Ntfs3gNameBytes(const char16_t* units, size_t length);
