"""Bitmaps as numpy arrays, and frames."""

import gc

import numpy as np
import pytest

import lumorix
import _lumorix_testing as testing

FORMATS = [  # colour format, numpy dtype, channels
    (1, np.uint8, 1),
    (2, np.uint8, 3),
    (3, np.uint8, 4),
    (7, np.uint16, 1),
]


@pytest.mark.parametrize("layout", ["packed", "roi", "padded"])
@pytest.mark.parametrize("fmt,dtype,channels", FORMATS)
@pytest.mark.parametrize("size", [(640, 400), (7, 3), (1, 1)])
def test_to_array_is_bit_exact(fmt, dtype, channels, layout, size):
    width, height = size
    bitmap, expected = testing.makeBitmap(fmt, width, height, layout, seed=fmt)
    assert bitmap.getWidth() == width and bitmap.getHeight() == height
    assert bitmap.getColorFormat() == lumorix.ColorFormat(fmt)
    array = bitmap.toArray()
    shape = (height, width) if channels == 1 else (height, width, channels)
    assert array.shape == shape and array.dtype == dtype
    assert array.flags.c_contiguous and array.flags.owndata and array.flags.writeable
    assert np.array_equal(array, expected)


def test_to_array_copies():
    bitmap, expected = testing.makeBitmap(2, 16, 8, "roi")
    a, b = bitmap.toArray(), bitmap.toArray()
    assert a is not b
    a[:] = 0
    assert np.array_equal(b, expected) and np.array_equal(bitmap.toArray(), expected)
    del bitmap
    gc.collect()
    assert np.array_equal(b, expected)


@pytest.mark.parametrize("roi", [False, True])
@pytest.mark.parametrize("dtype,channels,format", [
    ("float32", 1, 8),  # a depth map
    ("float32", 3, 8),
    ("int16", 1, 0),    # a stereo key frame's disparity map: no colour format
    ("uint8", 2, 0),
    ("uint16", 3, 0),
    ("int32", 1, 0),
    ("int8", 1, 0),
    ("float64", 1, 0),
])
def test_formats_without_a_member_give_their_own_element_type(dtype, channels, format, roi):
    # Bitmaps the colour formats do not name used to end the interpreter.
    bitmap, expected = testing.makeStoredBitmap(dtype, channels, 7, 5, roi=roi)
    assert bitmap.getColorFormat().value == format
    array = bitmap.toArray()
    assert array.dtype == np.dtype(dtype) and array.shape == expected.shape
    assert array.flags.c_contiguous and array.flags.owndata
    assert np.array_equal(array, expected)


def test_float_depth_of_the_format_table():
    bitmap, expected = testing.makeBitmap(8, 4, 3, "roi")
    assert bitmap.getColorFormat().value == 8 and bitmap.getColorFormat().name == "???"
    array = bitmap.toArray()
    assert array.dtype == np.float32 and np.array_equal(array, expected)


def test_bitmap_without_pixels_gives_an_empty_array():
    empty = testing.makeEmptyBitmap()
    assert (empty.getWidth(), empty.getHeight()) == (0, 0)
    array = empty.toArray()
    assert array.shape == (0, 0) and array.size == 0
    for fmt, dtype, channels in FORMATS:
        bitmap, _ = testing.makeBitmap(fmt, 0, 0)
        array = bitmap.toArray()
        assert array.dtype == dtype and array.shape == ((0, 0) if channels == 1 else (0, 0, channels))


def test_bitmaps_and_frames_have_no_constructor():
    for cls in (lumorix.Bitmap, lumorix.Frame):
        with pytest.raises(TypeError, match="No constructor defined!"):
            cls()


def test_frame_members_and_lifetimes():
    frame = testing.makeFrame(index=1, withImage=True)
    assert frame.index == 1
    image = frame.image
    assert isinstance(image, lumorix.Bitmap) and image.getColorFormat() == lumorix.ColorFormat.GRAY
    pose = frame.cameraPose
    assert isinstance(pose, lumorix.CameraPose) and frame.cameraPose is pose
    time = pose.pose.time
    with pytest.raises(AttributeError):
        frame.index = 3
    del frame
    gc.collect()
    # The image is shared; the camera pose view keeps the frame alive.
    pixels = image.toArray()
    assert pixels.shape == (48, 64) and pixels[5, 7] == 2 and pixels.sum() == 2
    assert pose.pose.time == time == 3.25
    assert pose.camera.getIntrinsicMatrix()[0, 0] == 400.0

    bare = testing.makeFrame(index=0, withImage=False)
    assert bare.image is None
    assert bare.cameraPose.getCameraToWorldMatrix().shape == (4, 4)
