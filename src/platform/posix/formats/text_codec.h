// UTF-8 <-> wchar_t for names and output. Bytes that are not part of a valid
// UTF-8 sequence decode to U+DC00 + byte and encode back to that byte, so every
// file name round-trips unchanged.
#pragma once

#include <string>

// The escape of one byte, U+DC00 + byte: what DecodeUtf8 makes of an undecodable
// byte and DecodeName of ':'. EncodeUtf8 gives those bytes back.
constexpr wchar_t ByteEscape(unsigned char byte) { return static_cast<wchar_t>(0xDC00 + byte); }
// The escape of the byte ':' inside names (see DecodeName).
constexpr wchar_t kNameColon = ByteEscape(':');

std::wstring DecodeUtf8(const char* bytes, size_t length);
std::wstring DecodeUtf8(const std::string& bytes);
// A name or path as the system gives it (a listing, the current directory, the
// program's own path): as DecodeUtf8, and each ':' becomes kNameColon. In a wide
// path a ':' separates a stream from its file, as a Windows name holds none, so a
// name's own colons must differ from it; EncodeUtf8 gives the byte ':' back, in
// system calls and in what is printed alike.
std::wstring DecodeName(const char* bytes, size_t length);
std::wstring DecodeName(const std::string& bytes);
// DecodeName into out, which holds capacity characters: the characters of the name,
// then a terminator when there is room for it. Returns the name's length in characters
// (more than capacity - 1: it did not fit, and out holds its beginning).
size_t DecodeNameInto(const char* bytes, size_t length, wchar_t* out, size_t capacity);
// The ':' of a name or path given as wide text (a folder argument) as kNameColon.
std::wstring EscapeNameColons(std::wstring text);
std::string EncodeUtf8(const wchar_t* text, size_t length);
std::string EncodeUtf8(const wchar_t* text);
// The most bytes EncodeUtf8 gives for one character.
constexpr size_t kMostUtf8BytesPerCharacter = 4;
// EncodeUtf8 and DecodeUtf8 into out, which holds capacity bytes or characters: as many
// as fit, no terminator. Each returns the whole result's length, so that a call with
// capacity 0 measures it.
size_t EncodeUtf8Into(const wchar_t* text, size_t length, char* out, size_t capacity);
size_t DecodeUtf8Into(const char* bytes, size_t length, wchar_t* out, size_t capacity);
