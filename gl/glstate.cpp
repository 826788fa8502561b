// Scoped GL state (GLEW here, never Qt's GL headers).
#include <GL/glew.h>

#include "glstate.h"

// The setters OR bits or set flags, so attributes(GL_ENABLE_BIT).attributes(GL_DEPTH_BUFFER_BIT)
// saves both groups.
GlStateSave& GlStateSave::attributes(unsigned bits)
{
    _attributes |= bits;
    return *this;
}

GlStateSave& GlStateSave::clientAttributes(unsigned bits)
{
    _clientAttributes |= bits;
    return *this;
}

GlStateSave& GlStateSave::program()
{
    _program = true;
    return *this;
}

GlStateSave& GlStateSave::framebuffer()
{
    _framebuffer = true;
    return *this;
}

GlStateSave& GlStateSave::viewport()
{
    _viewport = true;
    return *this;
}

GlStateSave& GlStateSave::bufferBindings()
{
    _buffers = true;
    return *this;
}

// Only one unit is kept: a second call replaces the first, and the default -1 means no texture is
// saved.
GlStateSave& GlStateSave::texture2D(int unit)
{
    _textureUnit = unit;
    return *this;
}

GlStateScope::GlStateScope(const GlStateSave& what) : _what(what)
{
    if (_what._program)
        glGetIntegerv(GL_CURRENT_PROGRAM, &_program);
    if (_what._framebuffer)
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &_framebuffer);
    if (_what._viewport)
        glGetIntegerv(GL_VIEWPORT, _viewport);
    if (_what._buffers) {
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &_arrayBuffer);
        glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &_elementBuffer);
    }
    if (_what._textureUnit >= 0) {
        // The unit's binding can only be read with that unit active, so the scope switches to it
        // and then puts back the active unit it read first, starting with the caller's state
        // unchanged.
        glGetIntegerv(GL_ACTIVE_TEXTURE, &_activeTexture);
        glActiveTexture(GLenum(GL_TEXTURE0 + _what._textureUnit));
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &_texture);
        glActiveTexture(GLenum(_activeTexture));
    }
    if (_what._attributes)
        glPushAttrib(_what._attributes);
    if (_what._clientAttributes)
        glPushClientAttrib(_what._clientAttributes);
}

// The client attributes were pushed after the attributes, so they are popped first; the bindings
// are set last, after both pops.
GlStateScope::~GlStateScope()
{
    if (_what._framebuffer)
        glBindFramebuffer(GL_FRAMEBUFFER, GLuint(_framebuffer));
    if (_what._clientAttributes)
        glPopClientAttrib();
    if (_what._attributes)
        glPopAttrib();
    restoreBindings();
}

void GlStateScope::restoreBindings()
{
    // The texture is rebound on the saved unit, then the active unit read at construction becomes
    // active again.
    if (_what._textureUnit >= 0) {
        glActiveTexture(GLenum(GL_TEXTURE0 + _what._textureUnit));
        glBindTexture(GL_TEXTURE_2D, GLuint(_texture));
        glActiveTexture(GLenum(_activeTexture));
    }
    if (_what._buffers) {
        glBindBuffer(GL_ARRAY_BUFFER, GLuint(_arrayBuffer));
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, GLuint(_elementBuffer));
    }
    // Restores x, y, width and height in the order GL_VIEWPORT returned them.
    if (_what._viewport)
        glViewport(_viewport[0], _viewport[1], _viewport[2], _viewport[3]);
    if (_what._program)
        glUseProgram(GLuint(_program));
}
