(function(){var K=__KEYS__;var el=__ELEMENT__;if(!el)return null;
var base={bubbles:true,cancelable:true,composed:true,view:window,clientX:__X__,clientY:__Y__,button:0};
function init(b){var o={};for(var k in base)o[k]=base[k];o.buttons=b;return o;}
function fire(type,b,pointer){var o=init(b);
try{var C=pointer&&typeof window.PointerEvent==='function'?window.PointerEvent:MouseEvent;el.dispatchEvent(new C(type,o));}
catch(e){try{el.dispatchEvent(new MouseEvent(type,o));}catch(e2){}}}
fire('pointerdown',1,true);fire('mousedown',1,false);fire('pointerup',0,true);fire('mouseup',0,false);fire('click',0,false);
var a={};a[K.ClickAnswer.tag]=String(el.tagName||'').toLowerCase();return a;})()
