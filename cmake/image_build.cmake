# The host build drives the AArch64 image build (owned by the image build files).
