#pragma once

#include <string>

/// Which verdict mark.
enum class MarkImage { Good, Warning, Bad };

/// The SVG text of a verdict mark, in which "#000001" stands for the mark's
/// colour and "#fffffe" for the background it is drawn on.
std::string verdictMarkSvg(MarkImage mark);
