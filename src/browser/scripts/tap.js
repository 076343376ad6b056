(function(){var K=__KEYS__;var el=document.elementFromPoint(__X__,__Y__);if(!el)return null;
var tag=String(el.tagName||'').toLowerCase();
function answer(touch){var a={};a[K.TapAnswer.tag]=tag;a[K.TapAnswer.touch]=touch;return a;}
try{var t=new Touch({identifier:1,target:el,clientX:__X__,clientY:__Y__});
function ev(type,list){return new TouchEvent(type,{bubbles:true,cancelable:true,composed:true,touches:list,targetTouches:list,changedTouches:[t]});}
el.dispatchEvent(ev('touchstart',[t]));el.dispatchEvent(ev('touchend',[]));
return answer(true);}catch(e){return answer(false);}})()
