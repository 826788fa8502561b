// GL state saved for a scope and put back when it ends, so that a pass that
// changes bindings, enables or the viewport leaves the caller's state as it
// found it, early returns included. The context must be current for the
// whole scope, on the calling thread; scopes nest like the attribute stacks
// they use. Units that include this header include GLEW first (the bits are
// GLEW's GL_*_BIT constants).
#pragma once

// What a GlStateScope saves. Each call adds one item; they combine freely.
class GlStateSave
{
public:
    // Attribute groups, as glPushAttrib takes them (GL_ENABLE_BIT | ...):
    // enables, depth and blend functions, line and point state, and so on.
    GlStateSave& attributes(unsigned bits);
    // Client attribute groups, as glPushClientAttrib takes them
    // (GL_CLIENT_VERTEX_ARRAY_BIT: the enabled arrays and their pointers).
    GlStateSave& clientAttributes(unsigned bits);
    // The program in use.
    GlStateSave& program();
    // The bound framebuffer (draw and read). Put back before the attribute
    // groups, so that the draw and read buffers they hold land on the
    // caller's framebuffer and not on one bound inside the scope.
    GlStateSave& framebuffer();
    GlStateSave& viewport();
    // The array and element array buffer bindings.
    GlStateSave& bufferBindings();
    // The active texture unit, and the 2D texture bound on unit (0 for
    // GL_TEXTURE0).
    GlStateSave& texture2D(int unit);

private:
    friend class GlStateScope;
    unsigned _attributes = 0;
    unsigned _clientAttributes = 0;
    bool _program = false;
    bool _framebuffer = false;
    bool _viewport = false;
    bool _buffers = false;
    int _textureUnit = -1;
};

class GlStateScope
{
public:
    // Reads and pushes what is asked. Adds no GL error.
    explicit GlStateScope(const GlStateSave& what);
    // Puts everything back: framebuffer, client attributes, attributes,
    // texture unit and binding, buffer bindings, viewport, program.
    ~GlStateScope();
    GlStateScope(const GlStateScope&) = delete;
    GlStateScope& operator=(const GlStateScope&) = delete;

private:
    void restoreBindings();

    GlStateSave _what;
    int _program = 0;
    int _framebuffer = 0;
    int _viewport[4] = {0, 0, 0, 0};
    int _arrayBuffer = 0;
    int _elementBuffer = 0;
    int _activeTexture = 0;
    int _texture = 0;
};
