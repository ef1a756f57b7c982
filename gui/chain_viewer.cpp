#include "main_frame.h"

void MainFrame::OnChainCellDoubleClick(wxGridEvent&) {}
