// The program icon from the PNG images compiled into the program.
#include "app_icon.h"

#include <wx/image.h>
#include <wx/mstream.h>

#include "app_icon_images.h"

// Only the first call adds the PNG decoder; later calls find it already registered and do not add
// it again.
wxIconBundle loadAppIcon() {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    wxIconBundle bundle;
    for (const AppIconImage& image : appIconImages()) {
        wxMemoryInputStream stream(image.png, image.pngSize);
        wxImage decoded;
        // An image that fails to decode is skipped, so the bundle may hold fewer sizes, or none.
        if (!decoded.LoadFile(stream, wxBITMAP_TYPE_PNG)) continue;
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(decoded));
        bundle.AddIcon(icon);
    }
    return bundle;
}
