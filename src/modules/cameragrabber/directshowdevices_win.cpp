/*
 * Enumerates the video input devices through COM, reading each device's name from its property bag
 * and its sizes from the first pin's media types. Small owners release interfaces, media types and
 * the COM apartment on every way out of a step. Ids count the devices kept, in enumeration order,
 * so a device whose property bag cannot be opened takes no id.
 */
#include "directshowdevices_win.h"

#include <algorithm>

#include <dshow.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

namespace DirectShow {
namespace {

// Releases a COM interface when the scope ends.
template<typename T>
class ComPtr
{
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr &) = delete;
    ComPtr &operator=(const ComPtr &) = delete;

    T *get() const { return m_ptr; }
    T *operator->() const { return m_ptr; }
    // Releases any held interface first, so reusing one ComPtr as an output in a loop drops the
    // previous object.
    T **out()
    {
        reset();
        return &m_ptr;
    }
    void **outVoid() { return reinterpret_cast<void **>(out()); }
    void reset()
    {
        if (m_ptr) {
            m_ptr->Release();
            m_ptr = nullptr;
        }
    }

private:
    T *m_ptr = nullptr;
};

// Leaves COM again only when this thread's initialisation was ours to undo.
class ComApartment
{
public:
    ComApartment() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment()
    {
        // S_FALSE means COM was already set up on this thread in the same mode, which still needs
        // a matching CoUninitialize; RPC_E_CHANGED_MODE does not.
        if (m_result == S_OK || m_result == S_FALSE)
            CoUninitialize();
    }
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;

    // RPC_E_CHANGED_MODE: the thread already lives in another apartment, which serves us as well.
    bool usable() const { return m_result == S_OK || m_result == S_FALSE || m_result == RPC_E_CHANGED_MODE; }

private:
    HRESULT m_result;
};

// Frees the format block, the optional IUnknown and the structure itself, as each type returned by
// the media type enumerator needs.
void freeMediaType(AM_MEDIA_TYPE *type)
{
    if (!type)
        return;
    if (type->cbFormat != 0)
        CoTaskMemFree(type->pbFormat);
    type->cbFormat = 0;
    type->pbFormat = nullptr;
    if (type->pUnk) {
        type->pUnk->Release();
        type->pUnk = nullptr;
    }
    CoTaskMemFree(type);
}

bool readStringProperty(IPropertyBag *bag, const wchar_t *property, std::wstring &value)
{
    VARIANT variant;
    VariantInit(&variant);
    // Only a non-null BSTR counts; VariantClear then frees it in every case, after the string was
    // copied into value.
    const bool ok = SUCCEEDED(bag->Read(property, &variant, nullptr)) && variant.vt == VT_BSTR && variant.bstrVal;
    if (ok)
        value.assign(variant.bstrVal, SysStringLen(variant.bstrVal));
    VariantClear(&variant);
    return ok;
}

std::wstring deviceName(IPropertyBag *bag)
{
    std::wstring name;
    // Description is tried before FriendlyName; "Undefined" is used when neither is a string.
    if (readStringProperty(bag, L"Description", name) || readStringProperty(bag, L"FriendlyName", name))
        return name;
    return L"Undefined";
}

// Sizes of the first pin's VIDEOINFOHEADER media types; a failing step keeps what was found so far.
void readSizes(IMoniker *moniker, std::vector<std::pair<long, long>> &sizes)
{
    ComPtr<IBindCtx> bindContext;
    if (FAILED(CreateBindCtx(0, bindContext.out())))
        return;
    ComPtr<IBaseFilter> filter;
    if (FAILED(moniker->BindToObject(bindContext.get(), nullptr, IID_IBaseFilter, filter.outVoid())))
        return;
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.out())))
        return;
    ComPtr<IPin> pin;
    // Only the first pin is examined; S_FALSE means no pins and ends the read.
    if (pins->Next(1, pin.out(), nullptr) != S_OK)
        return;
    ComPtr<IEnumMediaTypes> mediaTypes;
    if (FAILED(pin->EnumMediaTypes(mediaTypes.out())))
        return;
    AM_MEDIA_TYPE *type = nullptr;
    while (mediaTypes->Next(1, &type, nullptr) == S_OK) {
        // The size check keeps the cast from reading past a short format block.
        if (type->formattype == FORMAT_VideoInfo && type->cbFormat >= sizeof(VIDEOINFOHEADER) && type->pbFormat) {
            const auto *info = reinterpret_cast<const VIDEOINFOHEADER *>(type->pbFormat);
            const std::pair<long, long> size(info->bmiHeader.biWidth, info->bmiHeader.biHeight);
            if (std::find(sizes.begin(), sizes.end(), size) == sizes.end())
                sizes.push_back(size);
        }
        // Every type is freed, also those not in the VideoInfo format.
        freeMediaType(type);
        type = nullptr;
    }
}

} // namespace

EnumerationResult enumerateVideoInputDevices(std::vector<VideoInputDevice> &devices)
{
    devices.clear();
    const ComApartment apartment;
    if (!apartment.usable())
        return EnumerationResult::ComFailed;

    ComPtr<ICreateDevEnum> deviceEnumerator;
    // A failure to create the system enumerator is reported as no devices, not as a COM failure.
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                deviceEnumerator.outVoid())))
        return EnumerationResult::NoDevices;
    ComPtr<IEnumMoniker> classEnumerator;
    // S_FALSE here means the category is empty and no enumerator was made.
    if (deviceEnumerator->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, classEnumerator.out(), 0) != S_OK)
        return EnumerationResult::NoDevices;

    int counter = 0;
    ComPtr<IMoniker> moniker;
    while (classEnumerator->Next(1, moniker.out(), nullptr) == S_OK) {
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid())))
            continue;
        VideoInputDevice device;
        // The id is the device's place among those kept, not a system number.
        device.id = counter;
        device.name = deviceName(bag.get());
        readSizes(moniker.get(), device.sizes);
        devices.push_back(device);
        ++counter;
    }
    return EnumerationResult::Ok;
}

} // namespace DirectShow
