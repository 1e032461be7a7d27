#include "apps/pelter-gui/window_loop.hpp"

#include "apps/pelter-gui/state/app_state.hpp"
#include "apps/pelter-gui/ui/close_question.hpp"
#include "apps/pelter-gui/ui/folder_picker.hpp"
#include "apps/pelter-gui/ui/font_refresh.hpp"
#include "apps/pelter-gui/ui/fonts.hpp"
#include "apps/pelter-gui/ui/frame_schedule.hpp"
#include "apps/pelter-gui/ui/frame_update.hpp"
#include "apps/pelter-gui/ui/logo.hpp"
#include "apps/pelter-gui/ui/panels.hpp"
#include "apps/pelter-gui/sdl_input.hpp"
#include "apps/pelter-gui/ui/theme.hpp"
#include "apps/pelter-gui/wayland_probe.hpp"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelter {
namespace {

using Clock = ui::FrameSchedule::Clock;

constexpr int WINDOW_WIDTH = 600;
constexpr int WINDOW_HEIGHT = 820;
constexpr int MIN_WIDTH = 500;
constexpr int MIN_HEIGHT = 520;
constexpr auto CURSOR_BLINK = std::chrono::milliseconds(400);
// ImGui needs a frame or two after input before hover and active states settle.
constexpr int SETTLE_FRAMES = 2;

std::string sdl_error() {
    const char* error = SDL_GetError();
    return error != nullptr && *error != '\0' ? error : "unknown SDL error";
}

struct WindowDeleter {
    void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
using Window = std::unique_ptr<SDL_Window, WindowDeleter>;

struct ContextDeleter {
    void operator()(void* c) const { SDL_GL_DeleteContext(c); }
};
using GlContext = std::unique_ptr<void, ContextDeleter>;

void set_icon(SDL_Window* window, const ui::RgbaImage& logo) {
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(logo.pixels.data()), logo.width,
                                                              logo.height, 32, logo.width * 4, SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}

// `enlarged` is how a picture drawn larger than its pixels looks: smooth for
// the logo, each pixel a sharp square for the file view's pictures.
ImTextureID upload_texture(const ui::RgbaImage& image, GLint enlarged = GL_LINEAR) {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, enlarged);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels.data());
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture));
}

// Pixels per point: above 1 where the desktop scales windows (HiDPI).
float display_scale(SDL_Window* window) {
    int width = 0;
    int height = 0;
    int drawable_width = 0;
    int drawable_height = 0;
    SDL_GetWindowSize(window, &width, &height);
    SDL_GL_GetDrawableSize(window, &drawable_width, &drawable_height);
    if (width <= 0 || drawable_width <= 0) return 1.0f;
    return static_cast<float>(drawable_width) / static_cast<float>(width);
}

std::expected<Window, std::string> open_window(WindowSize remembered) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // The size of the last run, when it is one the window may have.
    const bool kept = remembered.width >= MIN_WIDTH && remembered.height >= MIN_HEIGHT;
    Window window(SDL_CreateWindow(ui::WINDOW_TITLE, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                   kept ? remembered.width : WINDOW_WIDTH, kept ? remembered.height : WINDOW_HEIGHT,
                                   SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI));
    if (!window) return std::unexpected(sdl_error());
    SDL_SetWindowMinimumSize(window.get(), MIN_WIDTH, MIN_HEIGHT);
    if (auto logo = ui::decode_png(ui::logo_png())) set_icon(window.get(), *logo);
    return window;
}

bool try_video_driver(const std::string& driver) {
    if (driver == "wayland") {
        if (auto usable = wayland_usable(); !usable) {
            SDL_SetError("%s", usable.error().c_str());
            return false;
        }
    }
    SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver.c_str(), SDL_HINT_OVERRIDE);
    return SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
}

// SDL's video start-up, limited to the desktop's window systems: SDL would
// otherwise fall back to an invisible off-screen driver when there is no
// display. A Wayland driver that cannot start falls back to X11 (Xwayland).
std::expected<void, std::string> start_video() {
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) return std::unexpected(sdl_error());
    std::vector<std::string> drivers;
    const char* requested = SDL_getenv("SDL_VIDEODRIVER");
    if (requested != nullptr && *requested != '\0') {
        drivers.emplace_back(requested);
        if (drivers.front() == "wayland") drivers.emplace_back("x11");
    } else {
        drivers.emplace_back("x11");
        // Probing Wayland without a compositor only prints libwayland's
        // complaints on standard error.
        if (SDL_getenv("WAYLAND_DISPLAY") != nullptr || SDL_getenv("WAYLAND_SOCKET") != nullptr) {
            drivers.emplace_back("wayland");
        }
    }
    std::string first_error;
    for (const std::string& driver : drivers) {
        if (try_video_driver(driver)) return {};
        if (first_error.empty()) first_error = sdl_error();
    }
    return std::unexpected(first_error);
}

class Loop {
public:
    // scale: the pixels per point that ui's fonts were made for.
    Loop(SDL_Window* window, ui::Ui& ui, PelterApp& app, FormKeeper& form, float scale)
        : window_(window), ui_(ui), app_(app), form_(form), scale_(scale) {}

    void run() {
        schedule_.request_at(Clock::now());
        while (true) {
            const bool input = wait_for_events();
            if (closed_) return;
            const Clock::time_point now = Clock::now();
            if (input) {
                schedule_.request_at(now);
                settle_ = SETTLE_FRAMES;
            }
            if (!schedule_.due(now)) continue;
            schedule_.frame_drawn();
            draw_frame();
            if (ui_.close_confirmed) return;
        }
    }

private:
    // Waits until input arrives or the next frame is due, then takes this
    // frame's batch of events; true on input.
    bool wait_for_events() {
        return take_frame_events(schedule_.wait_ms(Clock::now()), [this](const SDL_Event& event) { handle(event); });
    }

    void handle(const SDL_Event& event) {
        ImGui_ImplSDL2_ProcessEvent(&event);
        keep_event_modifiers(event);
        // SDL_QUIT comes from a signal (SIGTERM, SIGINT) only, as the desktop's
        // close is not turned into one (see run_window): it closes at once.
        if (event.type == SDL_QUIT) closed_ = true;
        if (event.type == SDL_WINDOWEVENT && event.window.windowID == SDL_GetWindowID(window_)) {
            if (event.window.event == SDL_WINDOWEVENT_CLOSE && ui::close_requested(app_, ui_)) closed_ = true;
            rescale_if_needed();
        }
    }

    void rescale_if_needed() {
        const float scale = display_scale(window_);
        if (scale == scale_) return;
        scale_ = scale;
        reload_fonts();
    }

    void reload_fonts() {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ui::reload_fonts(ui_, scale_);
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }

    // The SDL backend takes the pointer from SDL's global position, which on
    // X11 is refreshed only by raw input events: a pointer moved by warping
    // (remote desktops, test drivers) would leave hover states stuck where the
    // last click was. While no button is held, the window's own pointer state,
    // which every motion and leave event updates, is the position.
    void take_pointer_from_window() {
        if (ImGui::IsAnyMouseDown()) return;  // a drag may leave the window
        int x = 0, y = 0;
        SDL_GetMouseState(&x, &y);
        ImGui::GetIO().MousePos = SDL_GetMouseFocus() == window_ ? ImVec2(static_cast<float>(x), static_cast<float>(y))
                                                                 : ImVec2(-FLT_MAX, -FLT_MAX);
    }

    void draw_frame() {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        take_pointer_from_window();
        ImGui::NewFrame();
        const ui::FrameRequests requests = ui::frame_update(app_, ui_);
        ImGui::Render();
        const ImGuiIO& io = ImGui::GetIO();
        glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
                   static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        SDL_GL_SwapWindow(window_);

        const Clock::time_point now = Clock::now();
        keep_form(now);
        schedule_.request(requests, now);
        // The atlas changes between frames only; the frame just shown drew
        // "?" for the glyphs now found, so the next one follows at once.
        if (ui::fallback_glyphs_found(ui_)) {
            reload_fonts();
            schedule_.request_at(now);
        }
        if (settle_ > 0) {
            --settle_;
            schedule_.request_at(now);
        }
        if (io.WantTextInput) schedule_.request_at(now + CURSOR_BLINK);
    }

    // The window's size and the form, kept once no field is being edited.
    void keep_form(Clock::time_point now) {
        int width = 0;
        int height = 0;
        SDL_GetWindowSize(window_, &width, &height);
        app_.window_size = {width, height};
        form_.keep(app_, !ImGui::IsAnyItemActive(), now);
    }

    SDL_Window* window_;
    ui::Ui& ui_;
    PelterApp& app_;
    FormKeeper& form_;
    float scale_;
    ui::FrameSchedule schedule_;
    int settle_ = 0;
    bool closed_ = false;
};

std::expected<void, std::string> run_with_context(SDL_Window* window, SDL_GLContext context, PelterApp& app,
                                                  FormKeeper& form) {
    SDL_GL_MakeCurrent(window, context);
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the form keeps what is kept between runs
    io.LogFilename = nullptr;
    ui::apply_theme(ImGui::GetStyle());
    if (!ImGui_ImplSDL2_InitForOpenGL(window, context)) {
        ImGui::DestroyContext();
        return std::unexpected(std::string("cannot set up SDL input for the window"));
    }
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
        ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext();
        return std::unexpected(std::string("OpenGL: cannot set up the renderer"));
    }

    ui::Ui ui;
    ui.pick_folder = [](std::stop_token stop) { return ui::pick_folder(std::move(stop)); };
    ui.browse.pick_save_path = [](const std::string& name, std::stop_token stop) {
        return ui::pick_save_path(name, std::move(stop));
    };
    ui.image = ui::ImageTexture({.upload = [](const ui::RgbaImage& image) { return upload_texture(image, GL_NEAREST); },
                                 .release =
                                     [](ImTextureID id) {
                                         const auto texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
                                         glDeleteTextures(1, &texture);
                                     }});
    const float scale = display_scale(window);
    ui.fonts = ui::load_fonts(io, scale);
    GLuint logo_texture = 0;
    if (auto logo = ui::decode_png(ui::logo_png())) {
        ui.logo = upload_texture(*logo);
        logo_texture = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(ui.logo));
    }

    Loop(window, ui, app, form, scale).run();
    form.keep_now(app);  // what changed since the last write, at close

    if (logo_texture != 0) glDeleteTextures(1, &logo_texture);
    ui.image.clear();  // while the context is there
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    return {};
}

}  // namespace

std::expected<void, std::string> run_window(PelterApp app, FormKeeper form) {
    // The program writes no file but its remembered form (and a watch's
    // record): OpenGL drivers would otherwise keep compiled shaders in the
    // user's cache folder. A user's own setting wins.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    setenv("__GL_SHADER_DISK_CACHE", "0", 0);
#ifdef SDL_HINT_APP_NAME
    SDL_SetHint(SDL_HINT_APP_NAME, ui::WINDOW_TITLE);
#endif
    // The desktop's close of the window stays a window event, which asks
    // first while a deploy runs; only a signal then gives SDL_QUIT.
    SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    if (auto started = start_video(); !started) {
        return std::unexpected(started.error() +
                               "; no display for the window: the terminal program `pelter` does the "
                               "same jobs");
    }
    std::expected<void, std::string> result;
    {
        std::expected<Window, std::string> window = open_window(app.window_size);
        if (!window) {
            result = std::unexpected(window.error());
        } else if (GlContext context(SDL_GL_CreateContext(window->get())); !context) {
            result = std::unexpected(sdl_error());
        } else {
            result = run_with_context(window->get(), context.get(), app, form);
        }
    }
    SDL_Quit();
    return result;
}

}  // namespace pelter
