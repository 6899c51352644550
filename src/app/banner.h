#pragma once

// The three banner lines that open every run.
void PrintBanner();
