// The few ScreenCaptureKit declarations that platform/macos/mac_screen.mm uses, written from
// Apple's documentation of macOS 14, for scripts/macos-check.sh with an SDK copy that has no
// ScreenCaptureKit. A real SDK's framework headers always go first; nothing else includes this.
#pragma once

#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

NS_ASSUME_NONNULL_BEGIN

extern NSErrorDomain const SCStreamErrorDomain API_AVAILABLE(macos(12.3));

typedef NS_ERROR_ENUM(SCStreamErrorDomain, SCStreamErrorCode){
    SCStreamErrorUserDeclined = -3801,
    SCStreamErrorFailedToStart = -3802,
} API_AVAILABLE(macos(12.3));

typedef NS_ENUM(NSInteger, SCCaptureResolutionType) {
  SCCaptureResolutionAutomatic,
  SCCaptureResolutionBest,
  SCCaptureResolutionNominal,
} API_AVAILABLE(macos(14.0));

API_AVAILABLE(macos(12.3))
@interface SCWindow : NSObject
@property(readonly) CGWindowID windowID;
@end

API_AVAILABLE(macos(12.3))
@interface SCDisplay : NSObject
@property(readonly) CGDirectDisplayID displayID;
@property(readonly) NSInteger width;
@property(readonly) NSInteger height;
@property(readonly) CGRect frame;
@end

API_AVAILABLE(macos(12.3))
@interface SCShareableContent : NSObject
+ (void)getShareableContentWithCompletionHandler:(void (^)(SCShareableContent* _Nullable shareableContent,
                                                           NSError* _Nullable error))completionHandler;
@property(readonly) NSArray<SCWindow*>* windows;
@property(readonly) NSArray<SCDisplay*>* displays;
@end

API_AVAILABLE(macos(12.3))
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray<SCWindow*>*)excluded;
@property(readonly) CGRect contentRect API_AVAILABLE(macos(14.0));
@property(readonly) float pointPixelScale API_AVAILABLE(macos(14.0));
@end

API_AVAILABLE(macos(12.3))
@interface SCStreamConfiguration : NSObject
@property(nonatomic, assign) size_t width;
@property(nonatomic, assign) size_t height;
@property(nonatomic, assign) CGRect sourceRect;
@property(nonatomic, assign) BOOL showsCursor;
@property(nonatomic, assign) SCCaptureResolutionType captureResolution API_AVAILABLE(macos(14.0));
@end

API_AVAILABLE(macos(14.0))
@interface SCScreenshotManager : NSObject
+ (void)captureImageWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)config
             completionHandler:
                 (nullable void (^)(CGImageRef _Nullable sampleBuffer, NSError* _Nullable error))completionHandler;
@end

NS_ASSUME_NONNULL_END
