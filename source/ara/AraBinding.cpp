/*
 * Passes the processor's requests on to the bound playback renderer or, through the document, to
 * the host's playback controller. A missing renderer, document or controller turns a request into
 * nothing, so callers need no check first.
 */
#include "AraBinding.h"
#include "AraRenderer.h"

#if JucePlugin_Enable_ARA

namespace crv::ara
{

bool isDocumentBound (const AraExtension& extension) noexcept
{
    return documentOf (extension) != nullptr;
}

void setRendererBypassed (const AraExtension& extension, bool bypassed) noexcept
{
    // Goes straight to the renderer, with no document lookup and no lock, as the audio thread
    // needs.
    if (auto* renderer = extension.getPlaybackRenderer<Renderer>())
        renderer->bypassed = bypassed;
}

void requestPlaybackPosition (const AraExtension& extension, double seconds)
{
    if (auto* document = documentOf (extension))
        if (auto* controller = document->getDocumentController()->getHostPlaybackController())
            controller->requestSetPlaybackPosition (seconds);
}

void requestStartOrStopPlayback (const AraExtension& extension, bool start)
{
    if (auto* document = documentOf (extension))
        if (auto* controller = document->getDocumentController()->getHostPlaybackController())
        {
            if (start)
                controller->requestStartPlayback();
            else
                controller->requestStopPlayback();
        }
}

} // namespace crv::ara

#endif
