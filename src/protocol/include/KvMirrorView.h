#pragma once
// IKvMirrorView: the full-screen mirror window as the renderer event handling
// sees it. The application hands in its mirror window; Show and Hide may
// take effect later (on the UI thread), IsHidden tells how the window last
// settled and is true when there is no window.
//
// Hide ends the mirror session and BeginSession starts a new one, both at
// once on the caller's thread: no picture of a stream that started before
// is shown after them.
class IKvMirrorView {
public:
    virtual ~IKvMirrorView() = default;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual void BeginSession() = 0;
    virtual bool IsHidden() const = 0;
};
